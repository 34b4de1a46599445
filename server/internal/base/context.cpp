/*
 * Implements one-shot signals and cancellable contexts built on them. A Signal fires once, wakes
 * its waiters and runs callbacks registered with OnFire. WaitAny hooks one shared callback onto
 * several signals to learn which fired first. Each Context owns a done signal, and creating a
 * child links it to the parent's signal, so firing a parent finishes every live child with the
 * parent's error and cause. WithTimeout also queues the context on a single timer thread, which
 * finishes it with ErrDeadlineExceeded unless it was freed first. The first finish wins.
 */
#include "base/context.h"

#include <pthread.h>
#include <condition_variable>
#include <map>
#include <thread>

namespace pelmora::base {

void Signal::Fire() {
  std::vector<std::pair<uint64_t, std::function<void()>>> fns;
  {
    std::lock_guard g(mu_);
    // Firing happens once; a second Fire does nothing.
    if (fired_) return;
    fired_ = true;
    // Callbacks are moved out and run after unlocking, so one of them may call back into this
    // signal without deadlock.
    fns.swap(fns_);
  }
  cv_.notify_all();
  for (auto& f : fns) f.second();
}

bool Signal::Fired() const {
  std::lock_guard g(mu_);
  return fired_;
}

// Registers fn to run at the first Fire and returns its id for Remove. If the signal already
// fired, fn runs at once on this thread and 0 is returned, which Remove ignores.
uint64_t Signal::OnFire(std::function<void()> fn) {
  {
    std::lock_guard g(mu_);
    if (!fired_) {
      uint64_t id = next_++;
      fns_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::Remove(uint64_t id) {
  if (id == 0) return;
  std::lock_guard g(mu_);
  for (auto it = fns_.begin(); it != fns_.end(); ++it)
    if (it->first == id) {
      fns_.erase(it);
      return;
    }
}

// True when the signal fired before the timeout.
bool Signal::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return fired_; });
}

void Signal::Wait() const {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return fired_; });
}

int WaitAny(const std::vector<SignalPtr>& signals, std::chrono::nanoseconds timeout) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int which = -1;
  };
  // The shared state is held by every callback, so a callback still running on a firing thread
  // after this call returns has it to use.
  auto sh = std::make_shared<Shared>();
  std::vector<uint64_t> ids(signals.size(), 0);
  for (size_t i = 0; i < signals.size(); ++i) {
    int idx = static_cast<int>(i);
    ids[i] = signals[i]->OnFire([sh, idx] {
      {
        std::lock_guard g(sh->mu);
        // Only the first firing is recorded; later ones leave which as it is.
        if (sh->which < 0) sh->which = idx;
      }
      sh->cv.notify_all();
    });
    std::lock_guard g(sh->mu);
    // Stops registering once a signal has fired, including one that ran its callback inside
    // OnFire. The remaining ids stay 0.
    if (sh->which >= 0) break;
  }
  int result;
  {
    std::unique_lock l(sh->mu);
    auto ready = [&] { return sh->which >= 0; };
    // A negative timeout waits with no limit.
    if (timeout.count() < 0)
      sh->cv.wait(l, ready);
    else
      sh->cv.wait_for(l, timeout, ready);
    result = sh->which;
  }
  // Removes the callbacks still registered, so signals that never fire do not keep them.
  for (size_t i = 0; i < signals.size(); ++i) signals[i]->Remove(ids[i]);
  return result;
}

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

struct Context::Private {};

Context::Context(Private) : done_(NewSignal()) {}

Context::~Context() {
  // Unhooks from the parent's signal, so a long-lived parent does not keep one callback per freed
  // child.
  if (parent_ && parent_reg_) parent_->done_->Remove(parent_reg_);
}

void Context::finish(const Error& err, const Error& cause) const {
  {
    std::lock_guard g(mu_);
    // The first finish wins: a later cancel, deadline or parent firing keeps the earlier error and
    // cause.
    if (err_) return;
    err_ = err;
    // Without a cause the error serves as its own cause: a deadline gives ErrDeadlineExceeded for
    // both.
    cause_ = cause ? cause : err;
  }
  // Fired outside the lock. This runs the children's link callbacks, which finish them in turn.
  done_->Fire();
}

Error Context::Err() const {
  std::lock_guard g(mu_);
  return err_;
}

Error Context::Cause() const {
  std::lock_guard g(mu_);
  return cause_;
}

const std::any* Context::Value(const void* key) const {
  for (const Context* c = this; c; c = c->parent_.get())
    if (c->key_ == key && c->key_) return &c->value_;
  return nullptr;
}

Error Context::Sleep(std::chrono::nanoseconds d) const {
  // Returns Err when the context finished within d, or nullptr after the full wait.
  if (done_->WaitFor(d)) return Err();
  return nullptr;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  for (const Context* c = this; c; c = c->parent_.get())
    if (c->deadline_) return c->deadline_;
  return std::nullopt;
}

// Deadline timers: one thread, started on first use and never stopped (it is
// leaked on purpose so that no static destructor races a waiting thread).
namespace {
class Timers {
 public:
  static Timers& Get() {
    static Timers* t = new Timers();
    return *t;
  }
  void Add(std::chrono::steady_clock::time_point at, std::weak_ptr<const Context> ctx,
           std::function<void(const Ctx&)> fire) {
    std::lock_guard g(mu_);
    // The multimap keeps entries ordered by time and allows equal times. The notify lets loop wait
    // again when the new entry comes first.
    q_.emplace(at, Entry{std::move(ctx), std::move(fire)});
    cv_.notify_all();
  }

 private:
  struct Entry {
    std::weak_ptr<const Context> ctx;
    std::function<void(const Ctx&)> fire;
  };
  Timers() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    pthread_setname_np(pthread_self(), "timers");
    std::unique_lock l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = q_.begin();
      if (std::chrono::steady_clock::now() < it->first) {
        // Woken early by Add or spuriously, the loop checks the earliest entry again.
        cv_.wait_until(l, it->first);
        continue;
      }
      Entry e = std::move(it->second);
      q_.erase(it);
      // fire runs unlocked, so finishing a context may itself add timers.
      l.unlock();
      // A context freed before its deadline is skipped.
      if (auto c = e.ctx.lock()) e.fire(c);
      l.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, Entry> q_;
};
}  // namespace

struct ContextOps {
  static std::shared_ptr<Context> Make(const Ctx& parent) {
    auto c = std::make_shared<Context>(Context::Private{});
    c->parent_ = parent;
    return c;
  }
  static void Link(const std::shared_ptr<Context>& c) {
    if (!c->parent_) return;
    std::weak_ptr<const Context> weak = c;
    const Context* parent = c->parent_.get();
    // The callback holds the child weakly and reads the parent through a raw pointer, while the
    // child's parent_ keeps the parent alive. If the parent already fired, OnFire runs the
    // callback now and the new child starts out finished.
    c->parent_reg_ = c->parent_->done_->OnFire([weak, parent] {
      if (auto self = weak.lock()) self->finish(parent->Err(), parent->Cause());
    });
  }
  static void Finish(const Ctx& c, const Error& err, const Error& cause) { c->finish(err, cause); }
  static void SetDeadline(const std::shared_ptr<Context>& c, std::chrono::steady_clock::time_point at) {
    c->deadline_ = at;
  }
  static void SetValue(const std::shared_ptr<Context>& c, const void* key, std::any v) {
    c->key_ = key;
    c->value_ = std::move(v);
  }
};

Ctx Background() {
  // Has no parent, no deadline and no cancel function, so it never finishes; it is allocated once
  // and never freed.
  static Ctx* bg = new Ctx(ContextOps::Make(nullptr));
  return *bg;
}

std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent) {
  auto c = ContextOps::Make(parent);
  ContextOps::Link(c);
  std::weak_ptr<const Context> weak = c;
  // The cancel function holds the context weakly: it does not keep it alive, and does nothing once
  // it is gone.
  return {c, [weak] {
            if (auto s = weak.lock()) ContextOps::Finish(s, ErrCanceled, nullptr);
          }};
}

std::pair<Ctx, std::function<void(Error)>> WithCancelCause(const Ctx& parent) {
  auto c = ContextOps::Make(parent);
  ContextOps::Link(c);
  std::weak_ptr<const Context> weak = c;
  return {c, [weak](Error cause) {
            if (auto s = weak.lock()) ContextOps::Finish(s, ErrCanceled, cause);
          }};
}

std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, std::chrono::nanoseconds d) {
  auto c = ContextOps::Make(parent);
  auto at = std::chrono::steady_clock::now() + d;
  // The deadline is never later than the parent's: if the parent ends in 5 s and d is 10 s, at
  // becomes now plus 5 s.
  if (auto pd = parent ? parent->Deadline() : std::nullopt; pd && *pd < at) at = *pd;
  ContextOps::SetDeadline(c, at);
  ContextOps::Link(c);
  // The timer also keeps only a weak reference, converted from c.
  Timers::Get().Add(at, c, [](const Ctx& s) { ContextOps::Finish(s, ErrDeadlineExceeded, nullptr); });
  std::weak_ptr<const Context> weak = c;
  return {c, [weak] {
            if (auto s = weak.lock()) ContextOps::Finish(s, ErrCanceled, nullptr);
          }};
}

Ctx WithValue(const Ctx& parent, const void* key, std::any value) {
  auto c = ContextOps::Make(parent);
  ContextOps::SetValue(c, key, std::move(value));
  ContextOps::Link(c);
  return c;
}

}  // namespace pelmora::base
