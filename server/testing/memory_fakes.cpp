/*
 * Backs the memory tests with a store that holds extra projects beside its base store, waits for
 * an agent's background work to end, counts threads and checks memory items. Put and Project share
 * the map extra_ under mu_, and a project found there hides any base-store project with the same
 * id. Settle waits in order for idleness, then for the agent's reference count, then briefly for
 * the thread count.
 */
#include "testing/memory_fakes.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "base/uuid.h"
#include "testing/proc.h"

namespace pelmora::testing {

std::string ProjectStore::Put(agent::Project p) {
  // Only missing fields are filled in, so any user or name a test gives is stored as is.
  if (p.id.empty()) p.id = base::NewID();
  if (p.user_id.empty()) p.user_id = agent::kLocalUserID;
  if (p.name.empty()) p.name = "project";
  std::lock_guard g(mu_);
  extra_[p.id] = p;
  return p.id;
}

base::Result<agent::Project> ProjectStore::Project(const std::string& user, const std::string& id) {
  {
    std::lock_guard g(mu_);
    auto it = extra_.find(id);
    if (it != extra_.end()) {
      // A project found here but owned by another user reads as not found and does not fall back
      // to the base store.
      if (it->second.user_id != user) return base::Result<agent::Project>(agent::ErrNotFound);
      return it->second;
    }
  }
  return InMemoryStore::Project(user, id);
}

bool WaitIdle(agent::Agent& agent, std::chrono::milliseconds timeout) { return agent.Wait(timeout); }

int ThreadCount() {
  // Making a deadline and cancelling it at once starts the process-wide helper thread, so that
  // thread is already in every count taken afterwards.
  base::WithTimeout(base::Background(), std::chrono::hours(1)).second();
  return static_cast<int>(std::max(0L, SelfStatus("Threads")));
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
  req.title = "memory test";
  req.project_id = projectID;
  return agent.CreateThread(agent::kLocalUserID, req).value;
}

void ExpectMemoryItem(const agent::Item& it, const base::Json& args, const std::string& result,
                      const std::optional<agent::FileChange>& change) {
  const std::string ctxt = base::Encode(args);
  EXPECT_EQ(it.kind, args.value("command", "")) << ctxt;
  EXPECT_EQ(it.title, args.value("path", "")) << ctxt;
  const bool failed = result.starts_with("error: ");
  EXPECT_EQ(ToWire(it.status), failed ? "failed" : "completed") << ctxt;
  // substr(7) drops the 7-character "error: " prefix, so a result of "error: no such file" expects
  // the output "no such file".
  EXPECT_EQ(it.output, failed ? result.substr(7) : "") << ctxt;
  if (change) {
    ASSERT_EQ(it.changes.size(), 1u) << ctxt;
    EXPECT_EQ(it.changes[0].path, change->path) << ctxt;
    EXPECT_EQ(it.changes[0].kind, change->kind) << ctxt;
    EXPECT_EQ(it.changes[0].diff, change->diff) << ctxt;
  } else {
    EXPECT_TRUE(it.changes.empty()) << ctxt;
  }
}

}  // namespace pelmora::testing
