// The registry of running turns: which turn runs on each thread, how to
// cancel it, and each thread's completion signal. One lock guards all three.
//
// Lock order: this lock may be held while the store's lock is taken (a turn
// is created in the store while it is registered), never the other way round.
// Cancel functions are always called outside the lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/interfaces.h"

namespace pelmora::agent {

class TurnRegistry {
 public:
  // Registers a turn on a thread unless one runs there (ErrThreadBusy).
  // create runs under the lock, so no second turn can start on the thread
  // meanwhile; it returns the new turn's id, and nothing is registered when
  // it fails (its error is returned). done replaces the thread's earlier
  // completion signal.
  Error Add(const std::string& threadID, std::function<void()> cancel, SignalPtr done,
            const std::function<Result<std::string>()>& create);
  // The turn has ended: it no longer runs on its thread.
  void End(const std::string& turnID, const std::string& threadID);
  // Drops the thread's completion signal when it is still done (a later
  // turn may have replaced it).
  void Release(const std::string& threadID, const SignalPtr& done);

  // Cancels the turn when it runs; true when it did.
  bool CancelTurn(const std::string& turnID);
  // Cancels the running turn of the thread, if any; true when one was cancelled.
  bool CancelThread(const std::string& threadID);
  // True when a turn runs on any of the threads.
  bool AnyRunning(const std::vector<std::string>& threadIDs);
  // The completion signal of the thread's latest turn, or null when none ran.
  SignalPtr Done(const std::string& threadID);

 private:
  std::mutex mu_;
  std::map<std::string, std::function<void()>> running_;  // turn id -> cancel
  std::map<std::string, std::string> active_;             // thread id -> turn id
  std::map<std::string, SignalPtr> done_;                 // thread id -> completion signal
};

}  // namespace pelmora::agent
