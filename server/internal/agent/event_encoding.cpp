#include "agent/event_encoding.h"

#include <atomic>

namespace pelmora::agent {

namespace {
std::atomic<uint64_t> next_id{1};

// The text this thread took last, and of which encoding (by id: an encoding
// at the address of one gone is another).
struct ThreadKept {
  uint64_t owner = 0;
  const Event* event = nullptr;
  int64_t seq = 0;
  std::string turn;
  std::shared_ptr<const std::string> text;
};
thread_local ThreadKept mine;

// Texts longer are kept only as the newest of the shared ones.
constexpr size_t kLargeText = 64u << 10;
}  // namespace

bool EventEncoding::Kept::Is(const Event& e) const {
  if (seq != e.seq || turn != e.turn_id) return false;
  return event == &e || (type == e.type && item_id == e.item_id && field == e.field && delta == e.delta);
}

EventEncoding::EventEncoding(Encode encode) : encode_(std::move(encode)), id_(next_id++) {}

std::shared_ptr<const std::string> EventEncoding::Of(const Event& e) {
  if (mine.owner == id_ && mine.event == &e && mine.seq == e.seq && mine.turn == e.turn_id) return mine.text;
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard g(mu_);
    for (const auto& k : kept_)
      if (k.Is(e)) text = k.text;
    if (!text) {
      // A large text is kept only while it is the newest: memory holds it
      // no longer than its followers do.
      for (auto& k : kept_)
        if (k.text && k.text->size() > kLargeText) k = Kept{};
      Kept& k = kept_[next_];
      next_ = (next_ + 1) % kKept;
      text = std::make_shared<const std::string>(encode_(e));
      k.event = &e;
      k.seq = e.seq;
      k.turn = e.turn_id;
      k.type = e.type;
      k.item_id = e.item_id;
      k.field = e.field;
      k.delta = e.delta;
      k.text = text;
    }
  }
  if (text->size() > kLargeText) return text;  // not kept by the thread (its followers hold it)
  mine.owner = id_;
  mine.event = &e;
  mine.seq = e.seq;
  mine.turn = e.turn_id;
  mine.text = text;
  return text;
}

}  // namespace pelmora::agent
