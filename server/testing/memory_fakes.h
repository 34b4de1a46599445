// Test helpers for memory: a store that can hold projects the in-memory store
// refuses (team projects, other roles), and waiting for background tasks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/engine.h"
#include "agent/memory/memory.h"
#include "agent/storage/store.h"
#include "testing/scripted_model.h"

namespace pelmora::testing {

// An InMemoryStore whose Project also finds the projects added with Put.
class ProjectStore : public agent::InMemoryStore {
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

// Checks a completed memory item against the call that made it: kind and
// title from the arguments, failed with the error text or completed with no
// output, and its one change (or none).
void ExpectMemoryItem(const agent::Item& it, const base::Json& args, const std::string& result,
                      const std::optional<agent::FileChange>& change);

// A fixture: the engine on a ProjectStore with an in-memory bank and the model
// M (made with its default constructor). Configure adds options; TearDown
// waits until every turn and automatic-memory thread has let go and ended.
template <class M>
class MemoryEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProjectStore> store = std::make_shared<ProjectStore>();
  std::shared_ptr<M> model = std::make_shared<M>();
  std::shared_ptr<agent::MemoryBank> bank = agent::NewMemoryBank();
  std::unique_ptr<Harness> h;
  const agent::MemoryKey user{agent::kLocalUserID, "", ""};
  const int threads_before_ = ThreadCount();

  virtual void Configure(agent::Options&) {}
  void SetUp() override {
    agent::Options o;
    o.store = store;
    o.blobs = store;
    o.model = model;
    o.memory = bank;
    Configure(o);
    h = std::make_unique<Harness>(o);
  }
  void TearDown() override {
    if (h) {
      EXPECT_TRUE(Settle(h->agent, 1, std::chrono::seconds(20), threads_before_));
    }
  }
};

}  // namespace pelmora::testing
