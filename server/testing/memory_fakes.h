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

// A titled thread (so no title task runs), optionally in a project.
agent::Thread NewTitledThread(agent::Agent& agent, const std::string& projectID = "");

}  // namespace pelmora::testing
