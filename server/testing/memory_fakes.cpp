#include "testing/memory_fakes.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/context.h"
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
  return InMemoryStore::Project(user, id);
}

bool WaitIdle(agent::Agent& agent, std::chrono::milliseconds timeout) {
  return agent.Wait(timeout);
}

int ThreadCount() {
  base::WithTimeout(base::Background(), std::chrono::hours(1)).second();
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

bool Settle(const std::shared_ptr<agent::Agent>& agent, long owners, std::chrono::milliseconds timeout,
            int threadsBefore) {
  auto until = std::chrono::steady_clock::now() + timeout;
  if (!WaitIdle(*agent, timeout)) return false;
  while (agent.use_count() > owners) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Threads of other helpers (a server's open connections) may stay: a short wait only.
  until = std::min(until, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  while (threadsBefore > 0 && ThreadCount() > threadsBefore && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

agent::Thread NewTitledThread(agent::Agent& agent, const std::string& projectID) {
  agent::NewThread req;
  req.Title = "memory test";
  req.ProjectID = projectID;
  return agent.CreateThread(agent::kLocalUserID, req).value;
}

void ExpectMemoryItem(const agent::Item& it, const base::Json& args, const std::string& result,
                      const std::optional<agent::FileChange>& change) {
  const std::string ctxt = base::Encode(args);
  EXPECT_EQ(it.Kind, args.value("command", "")) << ctxt;
  EXPECT_EQ(it.Title, args.value("path", "")) << ctxt;
  const bool failed = result.rfind("error: ", 0) == 0;
  EXPECT_EQ(ToWire(it.Status), failed ? "failed" : "completed") << ctxt;
  EXPECT_EQ(it.Output, failed ? result.substr(7) : "") << ctxt;
  if (change) {
    ASSERT_EQ(it.Changes.size(), 1u) << ctxt;
    EXPECT_EQ(it.Changes[0].Path, change->Path) << ctxt;
    EXPECT_EQ(it.Changes[0].Kind, change->Kind) << ctxt;
    EXPECT_EQ(it.Changes[0].Diff, change->Diff) << ctxt;
  } else {
    EXPECT_TRUE(it.Changes.empty()) << ctxt;
  }
}

}  // namespace pelmora::testing
