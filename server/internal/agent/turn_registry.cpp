/*
 * Keeps three maps under one mutex: turn id to cancel function, thread id to its running turn id,
 * and thread id to its latest completion signal. Add fills all three. End clears the first two.
 * Only Release erases a signal, so a waiter can still fetch a finished turn's signal with Done.
 * The cancel paths copy the function under the lock and call it after unlocking.
 */
#include "agent/turn_registry.h"

namespace pelmora::agent {

Error TurnRegistry::Add(const std::string& threadID, std::function<void()> cancel, SignalPtr done,
                        const std::function<Result<std::string>()>& create) {
  std::lock_guard g(mu_);
  // Checked before create runs, so a busy thread never creates a turn.
  if (active_.count(threadID)) return ErrThreadBusy;
  Result<std::string> turnID = create();
  if (turnID.err) return turnID.err;
  running_[turnID.value] = std::move(cancel);
  active_[threadID] = turnID.value;
  done_[threadID] = std::move(done);
  return nullptr;
}

void TurnRegistry::End(const std::string& turnID, const std::string& threadID) {
  std::lock_guard g(mu_);
  running_.erase(turnID);
  active_.erase(threadID);
}

void TurnRegistry::Release(const std::string& threadID, const SignalPtr& done) {
  std::lock_guard g(mu_);
  auto it = done_.find(threadID);
  if (it != done_.end() && it->second == done) done_.erase(it);
}

bool TurnRegistry::CancelTurn(const std::string& turnID) {
  std::function<void()> cancel;
  {
    std::lock_guard g(mu_);
    auto it = running_.find(turnID);
    // Copied here and called after the lock is released: a cancel function that calls back into
    // the registry would otherwise deadlock on the non-recursive mutex.
    if (it != running_.end()) cancel = it->second;
  }
  if (cancel) cancel();
  return static_cast<bool>(cancel);
}

bool TurnRegistry::CancelThread(const std::string& threadID) {
  std::function<void()> cancel;
  {
    std::lock_guard g(mu_);
    auto a = active_.find(threadID);
    if (a != active_.end()) {
      auto it = running_.find(a->second);
      if (it != running_.end()) cancel = it->second;
    }
  }
  if (cancel) cancel();
  return static_cast<bool>(cancel);
}

bool TurnRegistry::AnyRunning(const std::vector<std::string>& threadIDs) {
  std::lock_guard g(mu_);
  for (const auto& id : threadIDs)
    if (active_.count(id)) return true;
  return false;
}

SignalPtr TurnRegistry::Done(const std::string& threadID) {
  std::lock_guard g(mu_);
  auto it = done_.find(threadID);
  return it == done_.end() ? nullptr : it->second;
}

}  // namespace pelmora::agent
