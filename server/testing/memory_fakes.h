// Test helpers for memory: a store that can hold projects the in-memory store
// refuses (team projects, other roles), and waiting for background tasks.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "agent/engine.h"
#include "agent/store.h"

namespace pelmora::testing {

// A MemoryStore whose Project also finds the projects added with Put.
class ProjectStore : public agent::MemoryStore {
 public:
  // Adds (or replaces) a project exactly as given; returns its id.
  std::string Put(agent::Project p);
  base::Result<agent::Project> Project(const std::string& user, const std::string& id) override;

 private:
  std::mutex mu_;
  std::map<std::string, agent::Project> extra_;
};

// Waits until the agent runs no background task (turns, automatic memory);
// false when that takes longer than the timeout.
bool WaitIdle(agent::Agent& agent, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Number of threads of this process, after starting the process-wide helper
// thread that deadlines use, so that a later count differs only by tasks.
int ThreadCount();

// Waits until no background task runs and every task thread has let go of
// the agent, so that only `owners` references are left; false on timeout.
// With a thread count taken before the test started its turns, it then also
// waits (a second at most, without failing) until the task threads have
// exited, so that none is still ending when the process does.
bool Settle(const std::shared_ptr<agent::Agent>& agent, long owners = 1,
            std::chrono::milliseconds timeout = std::chrono::seconds(20), int threadsBefore = 0);

// A titled thread (so no title task runs), optionally in a project.
agent::Thread NewTitledThread(agent::Agent& agent, const std::string& projectID = "");

}  // namespace pelmora::testing
