#include "agent/storage/packed_log.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "agent/storage/record_codec.h"

namespace pelmora::agent {

namespace {
// The packed forms of the records, both directions from their field lists. A
// turn keeps its usage last. An item opens with its enum members, then a mask
// of which other members are present (bit i for the i-th of them, in list
// order), then those members without a presence flag of their own.

template <class T>
constexpr bool kOptRecord = requires(T v) {
  fields(std::declval<FieldWriter<>&>(), *v);
};

// Forwards the members for which Keep<T> holds.
template <class F, template <class> class Keep>
struct Only : Alike<Only<F, Keep>> {
  F& f;
  template <class T>
  Only& req(const char* key, T& v) {
    if constexpr (Keep<std::remove_const_t<T>>::value) f.req(key, v);
    return *this;
  }
};
template <class T>
using IsEnum = std::is_enum<T>;
template <class T>
using NotEnum = std::negation<std::is_enum<T>>;
template <class T>
using IsOptRecord = std::bool_constant<kOptRecord<T>>;
template <class T>
using NotOptRecord = std::bool_constant<!kOptRecord<T>>;

// Turn: every member but the usage, then the usage.
template <class F, class R>
void turnFields(F& f, R& t) {
  Only<F, NotOptRecord> head{{}, f};
  fields(head, t);
  Only<F, IsOptRecord> tail{{}, f};
  fields(tail, t);
}

template <class T>
bool present(const T& v) {
  if constexpr (std::is_arithmetic_v<T>)
    return v != T{};
  else if constexpr (requires { v.has_value(); })
    return v.has_value();
  else
    return !v.empty();
}

// The item's mask.
struct Mask : Alike<Mask> {
  uint32_t has = 0, bit = 1;
  template <class T>
  Mask& req(const char*, const T& v) {
    if constexpr (!std::is_enum_v<T>) {
      if (present(v)) has |= bit;
      bit <<= 1;
    }
    return *this;
  }
};

// The present non-enum members of an item, written (F a FieldWriter) or read
// (F a FieldReader).
template <class F, bool kWrite>
struct Present : Alike<Present<F, kWrite>> {
  F& f;
  uint32_t has, bit = 1;
  template <class T>
  Present& req(const char* key, T& v) {
    if constexpr (!std::is_enum_v<std::remove_const_t<T>>) {
      if (has & bit) {
        constexpr bool kOpt = requires { v.has_value(); };
        if constexpr (kWrite && kOpt)
          f.put(key, *v);
        else if constexpr (kWrite)
          f.put(key, v);
        else if constexpr (kOpt)
          f.get(key, v.emplace());
        else
          f.get(key, v);
      }
      bit <<= 1;
    }
    return *this;
  }
};

// The last unbroken run of pieces streamed into one item's text or output.
struct Run {
  uint32_t from = 0, to = 0;
  bool any = false;
};
}  // namespace

// Builds a PackedLog in order: the events (their pieces, codes and streamed
// runs), the folded items, the records, then the one buffer. Strings and
// records are numbered in the order first met, so that order is the form's.
struct PackedLog::Packer {
  static constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  std::shared_ptr<PackedLog> p = std::make_shared<PackedLog>();

  // Strings, viewed in the records and events, which outlive Pack.
  std::unordered_map<std::string_view, uint32_t> strings;
  std::vector<std::string_view> order;
  // Records by identity, numbered in first-seen order; per record number
  // one of turn_recs and item_recs is set.
  std::unordered_map<const void*, uint32_t> numbers;
  std::vector<const Turn*> turn_recs;
  std::vector<const Item*> item_recs;
  // Per event: where its piece starts (and at the end, where the last ends), its codes.
  std::vector<uint32_t> starts;
  std::vector<std::array<uint32_t, kCodes>> codes;
  std::unordered_map<uint32_t, std::array<Run, 2>> runs;  // item id string -> text, output
  std::vector<uint32_t> folds;                            // record numbers of the folded items
  // The records, one after another, and where each starts.
  std::string recs;
  std::vector<uint32_t> rec_starts;

  uint32_t str(const std::string& s) {
    auto [it, added] = strings.emplace(s, static_cast<uint32_t>(order.size()));
    if (added) order.push_back(s);
    return it->second;
  }
  // A record's number plus one; 0 for none.
  template <class R>
  uint32_t number(const R& rec) {
    if (!rec) return 0;
    auto [it, added] = numbers.emplace(rec.key(), static_cast<uint32_t>(turn_recs.size()));
    if (added) {
      if constexpr (std::is_same_v<std::decay_t<decltype(*rec)>, Turn>) {
        turn_recs.push_back(&*rec);
        item_recs.push_back(nullptr);
      } else {
        turn_recs.push_back(nullptr);
        item_recs.push_back(&*rec);
      }
    }
    return it->second + 1;
  }

  bool addEvents(const std::vector<std::shared_ptr<const Event>>& events);
  void addFolded(const std::vector<Shared<agent::Item>>& folded);
  void writeRecords();
  void writeItem(RecordWriter& w, const Item& it);
  bool assemble();
};

// The pieces into p's, each event's codes, and the last unbroken run of
// pieces of each item's text and output; false past 32-bit offsets.
bool PackedLog::Packer::addEvents(const std::vector<std::shared_ptr<const Event>>& events) {
  std::string& pieces = p->pieces_;
  size_t text = 0;
  for (const auto& e : events) text += e->delta.size();
  if (text > kMax) return false;
  pieces.reserve(text);
  starts.reserve(events.size() + 1);
  codes.reserve(events.size());
  for (const auto& e : events) {
    auto at = static_cast<uint32_t>(pieces.size());
    starts.push_back(at);
    pieces += e->delta;
    std::array<uint32_t, kCodes> c{};
    c[kTurnID] = str(e->turn_id);
    c[kItemID] = str(e->item_id);
    c[kField] = str(e->field);
    c[kType] = static_cast<uint32_t>(e->type);
    c[kTurn] = number(e->turn);
    c[kItem] = number(e->item);
    codes.push_back(c);
    if (e->type == EventType::ItemDelta && !e->delta.empty()) {
      Run& r = runs[c[kItemID]][IsWord(e->field, DeltaField::Output) ? 1 : 0];
      if (!r.any || r.to != at) r.from = at;
      r.to = static_cast<uint32_t>(pieces.size());
      r.any = true;
    }
  }
  starts.push_back(static_cast<uint32_t>(pieces.size()));
  return true;
}

void PackedLog::Packer::addFolded(const std::vector<Shared<agent::Item>>& folded) {
  folds.reserve(folded.size());
  for (const auto& it : folded) folds.push_back(number(it) - 1);
}

// The records. A turn's ids become string references.
void PackedLog::Packer::writeRecords() {
  RecordWriter w(recs);
  rec_starts.reserve(turn_recs.size() + 1);
  auto turnText = [&](const char* key, const std::string& v) {
    std::string_view k(key);
    if (k != "id" && k != "thread_id") return false;
    w.Uint(str(v));
    return true;
  };
  for (size_t k = 0; k < turn_recs.size(); ++k) {
    rec_starts.push_back(static_cast<uint32_t>(recs.size()));
    if (const Turn* t = turn_recs[k]) {
      FieldWriter f(w, turnText);
      turnFields(f, *t);
    } else {
      writeItem(w, *item_recs[k]);
    }
  }
}

// An item's ids become string references; a text or output equal to its
// item's last run of pieces becomes a reference to it.
void PackedLog::Packer::writeItem(RecordWriter& w, const Item& it) {
  if (it.streamed) return writeItem(w, Whole(it));  // its text is then found among the pieces
  const std::string& pieces = p->pieces_;
  auto runOf = [&](int field) -> const Run* {
    auto s = strings.find(it.id);
    if (s == strings.end()) return nullptr;
    auto r = runs.find(s->second);
    return r == runs.end() || !r->second[field].any ? nullptr : &r->second[field];
  };
  auto streamed = [&](const std::string& v, const Run* r) {
    if (r && v.size() == r->to - r->from && std::memcmp(pieces.data() + r->from, v.data(), v.size()) == 0) {
      w.Uint(v.size() * 2 + 1);
      w.Uint(r->from);
      if (!v.empty()) p->runs_.emplace_back(r->from, r->to);
      return;
    }
    w.Uint(v.size() * 2);
    recs += v;
  };
  auto itemText = [&](const char* key, const std::string& v) {
    std::string_view k(key);
    if (k == "id" || k == "turn_id")
      w.Uint(str(v));
    else if (k == "text" || k == "output")
      streamed(v, runOf(k == "output"));
    else
      return false;
    return true;
  };
  FieldWriter f(w, itemText);
  Only<decltype(f), IsEnum> enums{{}, f};
  fields(enums, it);
  Mask mask;
  fields(mask, it);
  w.Uint(mask.has);
  Present<decltype(f), true> rest{{}, f, mask.has};
  fields(rest, it);
}

// One buffer: strings, records, codes (the pieces stay in theirs); false
// past 32-bit offsets.
bool PackedLog::Packer::assemble() {
  uint32_t widest = static_cast<uint32_t>(std::max(order.size(), turn_recs.size() + 1));
  for (const auto& c : codes) widest = std::max(widest, c[kType]);
  p->width_ = widest < 0x100 ? 1 : widest < 0x10000 ? 2 : 4;
  size_t strs = 0;
  for (auto s : order) strs += s.size();
  size_t total = strs + recs.size() + codes.size() * kCodes * p->width_;
  if (total > kMax) return false;
  p->n_ = codes.size();
  p->ns_ = order.size();
  p->nr_ = turn_recs.size();
  p->nf_ = folds.size();
  p->bytes_.reserve(total);
  p->offs_.reserve(p->n_ + 1 + p->ns_ + 1 + p->nr_ + 1 + p->nf_);
  std::sort(p->runs_.begin(), p->runs_.end());
  p->runs_.erase(std::unique(p->runs_.begin(), p->runs_.end()), p->runs_.end());
  p->runs_.shrink_to_fit();
  p->offs_.insert(p->offs_.end(), starts.begin(), starts.end());
  for (auto s : order) {
    p->offs_.push_back(static_cast<uint32_t>(p->bytes_.size()));
    p->bytes_ += s;
  }
  p->offs_.push_back(static_cast<uint32_t>(p->bytes_.size()));
  auto base = static_cast<uint32_t>(p->bytes_.size());
  for (uint32_t s : rec_starts) p->offs_.push_back(base + s);
  p->bytes_ += recs;
  p->offs_.push_back(static_cast<uint32_t>(p->bytes_.size()));
  p->offs_.insert(p->offs_.end(), folds.begin(), folds.end());
  p->codes_at_ = p->bytes_.size();
  for (const auto& c : codes)
    for (uint32_t v : c)
      for (int b = 0; b < p->width_; ++b) p->bytes_.push_back(static_cast<char>((v >> (8 * b)) & 0xff));
  return true;
}

std::shared_ptr<const PackedLog> PackedLog::Pack(const std::vector<std::shared_ptr<const Event>>& events,
                                                 const std::vector<Shared<agent::Item>>& folded) {
  Packer k;
  if (!k.addEvents(events)) return nullptr;
  k.addFolded(folded);
  k.writeRecords();
  if (!k.assemble()) return nullptr;
  return k.p;
}

uint32_t PackedLog::code(size_t i, int k) const {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes_.data() + codes_at_ + (i * kCodes + k) * width_);
  uint32_t v = 0;
  for (int j = 0; j < width_; ++j) v |= uint32_t{b[j]} << (8 * j);
  return v;
}

std::string_view PackedLog::str(uint32_t k) const {
  const uint32_t* s = offs_.data() + n_ + 1;
  return std::string_view(bytes_).substr(s[k], s[k + 1] - s[k]);
}

std::string_view PackedLog::record(uint32_t k) const {
  const uint32_t* r = offs_.data() + n_ + 1 + ns_ + 1;
  return std::string_view(bytes_).substr(r[k], r[k + 1] - r[k]);
}

Turn PackedLog::turn(uint32_t k) const {
  RecordReader r(record(k));
  auto text = [&](const char* key, std::string& v) {
    std::string_view k(key);
    if (k != "id" && k != "thread_id") return false;
    v = str(static_cast<uint32_t>(r.Uint()));
    return true;
  };
  FieldReader f(r, text);
  Turn t;
  turnFields(f, t);
  return t;
}

Item PackedLog::item(uint32_t k) const {
  RecordReader r(record(k));
  auto text = [&](const char* key, std::string& v) {
    std::string_view k(key);
    if (k == "id" || k == "turn_id") {
      v = str(static_cast<uint32_t>(r.Uint()));
    } else if (k == "text" || k == "output") {
      uint64_t x = r.Uint();
      if (x & 1)
        v = std::string_view(pieces_).substr(r.Uint(), x / 2);
      else
        v = r.Take(x / 2);
    } else {
      return false;
    }
    return true;
  };
  FieldReader f(r, text);
  Item it;
  Only<decltype(f), IsEnum> enums{{}, f};
  fields(enums, it);
  Present<decltype(f), false> rest{{}, f, static_cast<uint32_t>(r.Uint())};
  fields(rest, it);
  return it;
}

Event PackedLog::At(size_t i) const {
  Event e;
  e.seq = static_cast<int64_t>(i) + 1;
  e.turn_id = str(code(i, kTurnID));
  e.type = static_cast<EventType>(code(i, kType));
  if (uint32_t t = code(i, kTurn)) e.turn = turn(t - 1);
  if (uint32_t k = code(i, kItem)) e.item = item(k - 1);
  e.item_id = str(code(i, kItemID));
  e.field = str(code(i, kField));
  e.delta.assign(pieces_, offs_[i], offs_[i + 1] - offs_[i]);
  return e;
}

Item PackedLog::Folded(size_t k) const { return item(offs_[n_ + 1 + ns_ + 1 + nr_ + 1 + k]); }

size_t PackedLog::Bytes() const {
  return sizeof(*this) + pieces_.capacity() + bytes_.capacity() + offs_.capacity() * sizeof(uint32_t) +
         runs_.capacity() * sizeof(runs_[0]);
}

size_t PackedLog::FindStreamed(std::string_view text) const {
  if (text.empty()) return std::string_view::npos;
  for (const auto& [from, to] : runs_)
    if (to - from == text.size() && std::memcmp(pieces_.data() + from, text.data(), text.size()) == 0) return from;
  return std::string_view::npos;
}

}  // namespace pelmora::agent
