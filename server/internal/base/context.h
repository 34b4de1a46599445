// Cancellation contexts and one-shot broadcast signals.
//
// A Context is an immutable node in a parent chain: it carries an optional
// value, an optional deadline and a done signal that fires when it is
// cancelled, when its deadline passes or when its parent is done. Every
// blocking wait in the server takes a Context so that it ends promptly.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace pelmora::base {

// A one-shot broadcast: Fire releases every waiter, later waiters return at once.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  // Calls fn once when the signal fires (at once, on this thread, when it already has).
  // Returns an id for Remove; 0 when fn already ran.
  uint64_t OnFire(std::function<void()> fn);
  void Remove(uint64_t id);
  // Waits until fired; false when the timeout passed first.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
  uint64_t next_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> fns_;
};
using SignalPtr = std::shared_ptr<Signal>;
inline SignalPtr NewSignal() { return std::make_shared<Signal>(); }

// Waits for the first of the signals to fire, at most timeout (negative: no limit).
// Returns the index of a fired signal, or -1 on timeout.
int WaitAny(const std::vector<SignalPtr>& signals, std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using Ctx = std::shared_ptr<const Context>;
using CancelFunc = std::function<void()>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The done signal; it never fires for Background.
  const SignalPtr& Done() const { return done_; }
  bool IsDone() const { return done_->Fired(); }
  // ErrCanceled or ErrDeadlineExceeded once done, else null.
  Error Err() const;
  // The cause given to the cancel (or Err when none was given).
  Error Cause() const;
  // The value stored under key by this context or an ancestor, or null.
  const std::any* Value(const void* key) const;
  // Sleeps for d; returns Err() at once when the context ends first.
  Error Sleep(std::chrono::nanoseconds d) const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  struct Private;
  Context(Private);
  ~Context();

 private:
  friend struct ContextOps;
  Ctx parent_;
  SignalPtr done_;
  const void* key_ = nullptr;
  std::any value_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable Error err_, cause_;
  uint64_t parent_reg_ = 0;
  void finish(const Error& err, const Error& cause) const;
};

Ctx Background();
// A child that is done when cancel is called or the parent is done.
std::pair<Ctx, CancelFunc> WithCancel(const Ctx& parent);
// Like WithCancel, with the cause reported by Cause().
std::pair<Ctx, std::function<void(Error)>> WithCancelCause(const Ctx& parent);
std::pair<Ctx, CancelFunc> WithTimeout(const Ctx& parent, std::chrono::nanoseconds d);
Ctx WithValue(const Ctx& parent, const void* key, std::any value);

}  // namespace pelmora::base
