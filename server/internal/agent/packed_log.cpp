#include "agent/packed_log.h"

#include <limits>
#include <string_view>
#include <unordered_map>

namespace pelmora::agent {

std::shared_ptr<const PackedLog> PackedLog::Pack(const std::vector<std::shared_ptr<const Event>>& events) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  auto p = std::make_shared<PackedLog>();
  std::unordered_map<std::string_view, uint32_t> strings;  // views into p->strings_' stable copies below
  std::vector<std::unique_ptr<std::string>> owned;
  std::unordered_map<const void*, uint32_t> turns, items;
  auto str = [&](const std::string& s) -> uint32_t {
    auto it = strings.find(s);
    if (it != strings.end()) return it->second;
    auto k = static_cast<uint32_t>(owned.size());
    owned.push_back(std::make_unique<std::string>(s));
    strings.emplace(*owned.back(), k);
    return k;
  };
  auto ref = [](auto& table, auto& index, const auto& rec) -> uint32_t {
    if (!rec) return 0;
    auto [it, added] = index.emplace(rec.key(), static_cast<uint32_t>(table.size() + 1));
    if (added) table.push_back(rec);
    return it->second;
  };
  size_t text = 0;
  for (const auto& e : events) text += e->delta.size();
  if (text > kMax) return nullptr;
  p->entries_.reserve(events.size());
  p->deltas_.reserve(text);
  for (const auto& e : events) {
    Entry x{};
    x.delta = static_cast<uint32_t>(p->deltas_.size());
    p->deltas_ += e->delta;
    x.turn_id = str(e->turn_id);
    x.type = static_cast<uint32_t>(e->type);
    x.item_id = str(e->item_id);
    x.field = str(e->field);
    x.turn = ref(p->turns_, turns, e->turn);
    x.item = ref(p->items_, items, e->item);
    p->entries_.push_back(x);
  }
  if (owned.size() > kMax || p->items_.size() >= kMax || p->turns_.size() >= kMax) return nullptr;
  p->end_ = static_cast<uint32_t>(p->deltas_.size());
  p->strings_.reserve(owned.size());
  for (auto& s : owned) p->strings_.push_back(std::move(*s));
  p->entries_.shrink_to_fit();
  p->turns_.shrink_to_fit();
  p->items_.shrink_to_fit();
  return p;
}

Event PackedLog::At(size_t i) const {
  const Entry& x = entries_[i];
  uint32_t end = i + 1 < entries_.size() ? entries_[i + 1].delta : end_;
  Event e;
  e.seq = static_cast<int64_t>(i) + 1;
  e.turn_id = strings_[x.turn_id];
  e.type = static_cast<EventType>(x.type);
  if (x.turn) e.turn = turns_[x.turn - 1];
  if (x.item) e.item = items_[x.item - 1];
  e.item_id = strings_[x.item_id];
  e.field = strings_[x.field];
  e.delta.assign(deltas_, x.delta, end - x.delta);
  return e;
}

size_t PackedLog::Bytes() const {
  size_t n = sizeof(*this) + entries_.capacity() * sizeof(Entry) + deltas_.capacity() +
             strings_.capacity() * sizeof(std::string) + (turns_.capacity() + items_.capacity()) * 16;
  for (const auto& s : strings_) n += s.capacity() > 15 ? s.capacity() + 1 : 0;
  return n;
}

}  // namespace pelmora::agent
