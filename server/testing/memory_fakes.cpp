#include "testing/memory_fakes.h"

#include <thread>

#include "base/uuid.h"

namespace pelmora::testing {

std::string ProjectStore::Put(agent::Project p) {
  if (p.ID.empty()) p.ID = base::NewID();
  if (p.UserID.empty()) p.UserID = agent::kLocalUserID;
  if (p.Name.empty()) p.Name = "project";
  std::lock_guard g(mu_);
  extra_[p.ID] = p;
  return p.ID;
}

base::Result<agent::Project> ProjectStore::Project(const std::string& user, const std::string& id) {
  {
    std::lock_guard g(mu_);
    auto it = extra_.find(id);
    if (it != extra_.end()) {
      if (it->second.UserID != user) return base::Result<agent::Project>(agent::ErrNotFound);
      return it->second;
    }
  }
  return MemoryStore::Project(user, id);
}

bool WaitIdle(agent::Agent& agent, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (agent.tasks() > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

agent::Thread NewTitledThread(agent::Agent& agent, const std::string& projectID) {
  agent::NewThread req;
  req.Title = "memory test";
  req.ProjectID = projectID;
  return agent.CreateThread(agent::kLocalUserID, req).value;
}

}  // namespace pelmora::testing
