#include "agent/storage/store.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace pelmora::agent {

Error Follow(const Ctx& ctx, Store& store, const std::string& user, const std::string& turnID, int64_t since,
             std::chrono::nanoseconds heartbeat, const std::function<Error(const Event*)>& fn) {
  // What is logged already is read directly, so it is delivered even when
  // ctx has ended; a finished turn is read until a read finds nothing new.
  for (;;) {
    EventsResult r = store.Events(user, turnID, since);
    if (r.err) return r.err;
    for (const auto& e : r.events) {
      if (fn(&e)) return nullptr;
      since = e.seq;
    }
    if (!r.done) break;
    if (r.events.empty()) return nullptr;
  }
  if (ctx->IsDone()) return nullptr;

  // The rest arrives through a subscription from since; its callbacks only
  // queue, and this thread hands the events on.
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Event> events;
    bool ended = false, cancelled = false;
    Error err;
  };
  auto in = std::make_shared<Inbox>();
  auto sub = store.Subscribe(
      user, turnID, since,
      [in](const Event& e) {
        std::lock_guard g(in->mu);
        in->events.push_back(e);
        if (in->events.size() == 1) in->cv.notify_one();  // later ones find it awake or about to be
      },
      [in](const Error& err) {
        std::lock_guard g(in->mu);
        in->ended = true;
        in->err = err;
        in->cv.notify_one();
      });
  if (sub.err) return sub.err;
  uint64_t reg = ctx->Done()->OnFire([in] {
    std::lock_guard g(in->mu);
    in->cancelled = true;
    in->cv.notify_one();
  });
  struct Unregister {
    const Ctx& ctx;
    uint64_t reg;
    ~Unregister() { ctx->Done()->Remove(reg); }
  } unregister{ctx, reg};

  using clock = std::chrono::steady_clock;
  auto nextTick = clock::now() + heartbeat;
  std::deque<Event> batch;
  for (;;) {
    bool ended, cancelled, tick = false;
    Error err;
    {
      std::unique_lock l(in->mu);
      auto ready = [&] { return !in->events.empty() || in->ended || in->cancelled; };
      if (!in->cv.wait_until(l, nextTick, ready)) tick = true;
      batch.swap(in->events);
      ended = in->ended;
      cancelled = in->cancelled;
      err = in->err;
    }
    for (auto& e : batch) {
      if (e.item && e.item->streamed) e.item = Whole(*e.item);  // whole, as Events gives them
      if (fn(&e)) return nullptr;
    }
    batch.clear();
    if (ended) return base::Is(err, ErrNotFound) ? err : nullptr;
    if (cancelled) return nullptr;
    if (tick) {
      nextTick += heartbeat;
      if (fn(nullptr)) return nullptr;
    }
  }
}

}  // namespace pelmora::agent
