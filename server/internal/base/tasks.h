// A group of background tasks with one owner.
//
// Every task runs on a thread of its own that the group keeps and joins; the
// group's root context is the parent of everything the tasks should stop on.
// Shutdown cancels that context, waits for the tasks within a grace period
// and names the ones that did not end. A task that throws is logged with its
// name and what it threw; the exception never leaves the task.
//
// Ordering: Wait and Shutdown return only after the threads of the tasks
// they saw end have exited, so nothing a task captured is still being
// destroyed afterwards. Tasks may spawn further tasks until Shutdown begins;
// from then on Spawn refuses.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"

namespace pelmora::base {

class TaskGroup {
 public:
  TaskGroup();
  // Cancels and joins whatever still runs (waits without a limit). Safe when
  // the last owner lets go on one of the group's own threads.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Cancelled by Shutdown; the parent of the tasks' own contexts.
  const Ctx& Root() const;
  // Runs fn on a thread of its own. False (fn is dropped unrun) once
  // Shutdown began or when no thread could be started.
  bool Spawn(std::string name, std::function<void()> fn);
  // Tasks still running.
  int Running() const;
  // Waits until no task runs, at most timeout (negative: no limit); true when none runs.
  bool Wait(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));
  // Cancels the root context, refuses new tasks and waits at most grace.
  // Returns the names of the tasks still running then (empty: all ended).
  std::vector<std::string> Shutdown(std::chrono::nanoseconds grace);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace pelmora::base
