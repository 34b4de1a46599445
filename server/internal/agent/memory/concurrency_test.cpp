// Memory methods, memory tool calls and automatic memory running together.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "agent/engine.h"
#include "base/text.h"
#include "testing/memory_fakes.h"
#include "testing/scripted_model.h"

namespace pelmora::agent {
namespace {

// A model that saves a memory file for "save:<tag>" turns, answers other
// turns with text, and proposes one unique fact per automatic-memory request.
class EchoMemoryModel : public Model, public Completer {
 public:
  // For a user message "save:<tag>", streams one memory tool call that creates
  // /memories/user/t-<tag>.md holding "note <tag>". Any other last message gets a text chunk:
  // "saved it" after a tool result, "ok" otherwise.
  Error Stream(const Ctx& ctx, const std::vector<Message>& msgs, const std::vector<ToolSpec>&,
               const ChunkFn& onChunk) override {
    const Message& last = msgs.back();
    if (last.role == "user" && last.text.starts_with("save:")) {
      // The tag runs from index 5 to the first space or newline. With neither, find_first_of gives
      // npos, and npos - 5 still exceeds what is left, so substr keeps the rest: "save:w2-k4"
      // gives "w2-k4".
      std::string tag = last.text.substr(5, last.text.find_first_of(" \n", 5) - 5);
      Json args{{"command", "create"}, {"path", "/memories/user/t-" + tag + ".md"}, {"file_text", "note " + tag}};
      return onChunk(testing::CallChunk("call-" + tag, "memory", args));
    }
    return onChunk(testing::TextChunk(last.role == "tool" ? "saved it" : "ok"));
  }
  // The tag is the rest of the line after the first "\nUSER: " in the prompt, so a chat turn
  // "chat:w1-k3" yields the single op adding "fact chat:w1-k3;", one distinct fact per turn.
  Completion Complete(const Ctx&, const std::string& prompt) override {
    size_t at = prompt.find("\nUSER: ");
    std::string tag = prompt.substr(at + 7, prompt.find('\n', at + 7) - at - 7);
    ++completions;
    return Completion{R"({"ops":[{"scope":"user","op":"add","text":"fact )" + tag + R"(;"}]})", {}, nullptr};
  }
  // Atomic because turns on different worker threads reach Complete; it is read only after the
  // workers have joined and the agent has settled.
  std::atomic<int> completions{0};
};

// Four RPC workers each rewrite their own file 40 times. Meanwhile four turn workers run 12 turns
// each on their own conversation thread, half of them saving through the memory tool. A deadlock
// shows as hung joins or a failed Settle.
TEST(MemoryConcurrencyTest, NoDeadlockAndNoLostRevision) {
  auto model = std::make_shared<EchoMemoryModel>();
  Options o;
  o.model = model;
  o.memory = NewMemoryBank();
  testing::Harness h(o);

  // Expected revisions: 4 × 40 RPC writes plus 4 × 12 turns, 208 in all.
  constexpr int kRPCWorkers = 4, kWrites = 40, kTurnWorkers = 4, kTurns = 12;
  std::atomic<int> changes{0}, failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kRPCWorkers; ++w)
    workers.emplace_back([&, w] {
      const std::string name = "rpc" + std::to_string(w) + ".md";
      for (int i = 0; i < kWrites; ++i) {
        // Each worker writes only its own name, so a file's revisions come from one worker, while
        // the revision numbering is shared with every other writer.
        RPCResult r = memoryRPC(*h.agent, "memory/write", Json{{"path", name}, {"content", "v" + std::to_string(i)}});
        if (r.err)
          ++failures;
        else
          ++changes;
        // List, index history and settings calls run between writes to contend with them. Their
        // results are ignored and they are not counted in changes, so the test expects them to add
        // no revision.
        memoryRPC(*h.agent, "memory/list", Json());
        memoryRPC(*h.agent, "memory/history", Json{{"path", "MEMORY.md"}});
        memoryRPC(*h.agent, "memory/settings/set", Json{{"inject", true}, {"auto", true}});
      }
    });
  for (int w = 0; w < kTurnWorkers; ++w)
    workers.emplace_back([&, w] {
      // Turns on one conversation thread run in sequence inside this worker, while the four
      // workers run in parallel.
      std::string tid = testing::NewTitledThread(*h.agent).id;
      for (int k = 0; k < kTurns; ++k) {
        const std::string tag = "w" + std::to_string(w) + "-k" + std::to_string(k);
        // Even k saves through the memory tool. Odd k is a chat turn, whose automatic memory gets
        // the model's one fact.
        const bool save = k % 2 == 0;
        auto log = h.RunTurn((save ? "save:" : "chat:") + tag, "", &tid);
        if (ToWire(testing::FinalTurn(log).status) != "completed") ++failures;
        ++changes;  // one tool write, or one automatic-memory write
        // The next turn on this thread may only start once this one is done.
      }
    });
  for (auto& t : workers) t.join();
  // Waits through testing::Settle, with a 60-second limit, before any count is read.
  ASSERT_TRUE(testing::Settle(h.agent, 1, std::chrono::seconds(60)));
  EXPECT_EQ(failures.load(), 0);
  // Only chat turns should reach Complete: 4 × 12 / 2 = 24 completions.
  EXPECT_EQ(model->completions.load(), kTurnWorkers * kTurns / 2);

  // Every change left exactly one revision, numbered without gaps or repeats.
  AgentMemory mem(*h.agent);
  auto files = mem.ListMemory(kLocalUserID, MemoryRef{});
  ASSERT_EQ(files.err, nullptr);
  // 1 + 4 + 24 = 29 files: one per RPC worker, one t-<tag>.md per save turn, and one more file
  // that holds the automatic-memory facts.
  EXPECT_EQ(files.value.size(), size_t(1 + kRPCWorkers + kTurnWorkers * kTurns / 2));
  std::set<int64_t> ids;
  size_t total = 0;
  for (const auto& f : files.value) {
    auto hist = mem.MemoryHistory(kLocalUserID, MemoryRef{}, f.path);
    ASSERT_EQ(hist.err, nullptr);
    for (const auto& r : hist.value) {
      ids.insert(std::stoll(r.id));
      ++total;
    }
  }
  // Distinct ids whose count equals the total, with smallest 1 and largest equal to the total, are
  // exactly 1..total. Here that is 1..208, one per counted change.
  EXPECT_EQ(total, size_t(changes.load()));
  EXPECT_EQ(ids.size(), total);
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), int64_t(total));
}

// How deep the calling thread is inside a bank call and inside a store call.
// A call of one made from inside the other would hold both locks at once.
thread_local int inBank = 0;
thread_local int inStore = 0;
// Counts nested calls across all threads. The many-rounds test resets it first and expects it to
// stay zero.
std::atomic<int> nested{0};

// Scope guard. The constructor counts a nesting when the other depth on this thread is above zero,
// then raises its own depth. The destructor lowers it on every way out of the wrapped call.
struct Enter {
  int& depth;
  explicit Enter(int& d, int other) : depth(d) {
    if (other > 0) ++nested;
    ++depth;
  }
  ~Enter() { --depth; }
};

// The in-memory bank, watched: counts the changes it makes.
class WatchedBank : public MemoryBank {
 public:
  // Every method forwards to this in-memory bank inside an Enter guard.
  std::shared_ptr<MemoryBank> inner = NewMemoryBank();
  // Counts only successful PutMemory and DeleteMemory calls, the changes that should each leave
  // one revision. The round compares it with its expected total.
  std::atomic<int> changes{0};
  Error DeleteMemory(const MemoryKey& k, const std::string& n, const std::string& by) override {
    Enter e(inBank, inStore);
    Error err = inner->DeleteMemory(k, n, by);
    if (!err) ++changes;
    return err;
  }
  Result<std::vector<MemoryFile>> ListMemory(const MemoryKey& k) override {
    Enter e(inBank, inStore);
    return inner->ListMemory(k);
  }
  Result<std::vector<MemoryRevision>> MemoryHistory(const MemoryKey& k, const std::string& n) override {
    Enter e(inBank, inStore);
    return inner->MemoryHistory(k, n);
  }
  Result<agent::MemorySettings> MemorySettings(const std::string& u) override {
    Enter e(inBank, inStore);
    return inner->MemorySettings(u);
  }
  Result<MemoryFile> PutMemory(const MemoryKey& k, const std::string& n, const std::string& c,
                               const std::string& by) override {
    Enter e(inBank, inStore);
    auto r = inner->PutMemory(k, n, c, by);
    if (!r.err) ++changes;
    return r;
  }
  Error SetMemorySettings(const std::string& u, const agent::MemorySettings& s) override {
    Enter e(inBank, inStore);
    return inner->SetMemorySettings(u, s);
  }
  Result<std::string> TeamRole(const std::string& u, const std::string& w) override {
    Enter e(inBank, inStore);
    return inner->TeamRole(u, w);
  }
};

// The store, watched on the operations that turns and memory make.
class WatchedStore : public testing::ProjectStore {
 public:
  // Each wrapped store operation raises inStore and counts a nesting if a bank call is in progress
  // on the same thread. Store operations not overridden here pass through unwatched.
  Result<Event> Append(Event ev) override {
    Enter e(inStore, inBank);
    return ProjectStore::Append(std::move(ev));
  }
  Error CreateTurn(const agent::Turn& t) override {
    Enter e(inStore, inBank);
    return ProjectStore::CreateTurn(t);
  }
  EventsResult Events(const std::string& u, const std::string& turnID, int64_t since) override {
    Enter e(inStore, inBank);
    return ProjectStore::Events(u, turnID, since);
  }
  Result<std::vector<Message>> Messages(const std::string& u, const std::string& threadID) override {
    Enter e(inStore, inBank);
    return ProjectStore::Messages(u, threadID);
  }
  Result<agent::Project> Project(const std::string& u, const std::string& id) override {
    Enter e(inStore, inBank);
    return ProjectStore::Project(u, id);
  }
  Error RecordUsage(const UsageRecord& r) override {
    Enter e(inStore, inBank);
    return ProjectStore::RecordUsage(r);
  }
  Error SaveMessages(const std::string& turnID, std::vector<Message> msgs) override {
    Enter e(inStore, inBank);
    return ProjectStore::SaveMessages(turnID, std::move(msgs));
  }
  Result<agent::Thread> Thread(const std::string& u, const std::string& id) override {
    Enter e(inStore, inBank);
    return ProjectStore::Thread(u, id);
  }
};

// Saves "t-<tag>.md" in the scope named by "save:<scope>:<tag>" turns;
// automatic memory proposes one unique fact for the project scope when the
// conversation has one, else for the user scope.
class ScopedMemoryModel : public Model, public Completer {
 public:
  Error Stream(const Ctx& ctx, const std::vector<Message>& msgs, const std::vector<ToolSpec>&,
               const ChunkFn& onChunk) override {
    const Message& last = msgs.back();
    if (last.role == "user" && last.text.starts_with("save:")) {
      // "save:project:w1-k0" splits into {"save", "project", "w1-k0"}, giving
      // /memories/project/t-w1-k0.md. TrimSpace keeps trailing whitespace out of the tag.
      auto parts = base::Split(base::TrimSpace(last.text), ":");
      Json args{{"command", "create"},
                {"path", "/memories/" + parts[1] + "/t-" + parts[2] + ".md"},
                {"file_text", "note " + parts[2]}};
      return onChunk(testing::CallChunk("call-" + parts[2], "memory", args));
    }
    return onChunk(testing::TextChunk(last.role == "tool" ? "saved it" : "ok"));
  }
  Completion Complete(const Ctx&, const std::string& prompt) override {
    size_t at = prompt.find("\nUSER: ");
    std::string tag = prompt.substr(at + 7, prompt.find('\n', at + 7) - at - 7);
    // The scope follows the prompt: any mention of "Current project memory" makes a project fact,
    // otherwise a user fact. The tag is taken as in EchoMemoryModel.
    const char* scope = prompt.find("Current project memory") != std::string::npos ? "project" : "user";
    ++completions;
    return Completion{
        std::string(R"({"ops":[{"scope":")") + scope + R"(","op":"add","text":"fact )" + tag + R"(;"}]})", {}, nullptr};
  }
  std::atomic<int> completions{0};
};

// One round: client workers cycle through write, rename, history, revert and
// delete in the user and a project scope while turns in both scopes save
// files with the memory tool or get automatic memory.
void round(int r) {
  // Recorded before the round creates anything, and passed to Settle at the end.
  const int threadsBefore = testing::ThreadCount();
  auto model = std::make_shared<ScopedMemoryModel>();
  auto bank = std::make_shared<WatchedBank>();
  auto store = std::make_shared<WatchedStore>();
  // One owned project, used as the project scope by odd clients and odd turn workers.
  const std::string pid = store->Put(Project{.name = "shared", .role = "owner"});
  Options o;
  // The same watched store also serves as the blob store, so blob calls go through the same
  // overrides.
  o.store = store;
  o.blobs = store;
  o.model = model;
  o.memory = bank;
  testing::Harness h(o);

  constexpr int kClients = 4, kCycles = 8, kTurnWorkers = 4, kTurns = 8;
  std::atomic<int> expected{0}, failures{0};
  // A call fails when it is unhandled or returns an error. The result is returned anyway, so the
  // history call can read revisions from it.
  auto check = [&](const RPCResult& res, const char* what) {
    if (!res.handled || res.err) {
      ++failures;
      ADD_FAILURE() << "round " << r << ": " << what << ": " << base::Text(res.err);
    }
    return res.result;
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < kClients; ++w)
    workers.emplace_back([&, w] {
      // Even clients work in the user scope and odd ones in the project, so two clients share each
      // key, but each uses its own file names.
      Json ref = w % 2 ? Json{{"scope", "project"}, {"project_id", pid}} : Json{{"scope", "user"}};
      const std::string a = "rpc" + std::to_string(w) + ".md", b = "rpc" + std::to_string(w) + "-b.md";
      // Adds the scope fields to a call's own arguments.
      auto with = [&](Json more) {
        for (auto& [k, v] : ref.items()) more[k] = v;
        return more;
      };
      for (int i = 0; i < kCycles; ++i) {
        const std::string v = "v" + std::to_string(i);
        check(memoryRPC(*h.agent, "memory/write", with({{"path", a}, {"content", v}})), "write");
        check(memoryRPC(*h.agent, "memory/rename", with({{"path", a}, {"new_path", b}})), "rename");
        // After the rename, the first revision listed for a must be its delete, still carrying the
        // content v just written. Otherwise the cycle counts as failed and the rest of it is
        // skipped.
        Json hist = check(memoryRPC(*h.agent, "memory/history", with({{"path", a}})), "history");
        if (hist["revisions"].empty() || hist["revisions"][0]["op"] != "delete" ||
            hist["revisions"][0]["content"] != v) {
          ++failures;
          continue;
        }
        // Reverting to that delete revision brings a back with content v, so a and b both exist
        // before the two deletes.
        check(memoryRPC(*h.agent, "memory/revert", with({{"path", a}, {"revision_id", hist["revisions"][0]["id"]}})),
              "revert");
        check(memoryRPC(*h.agent, "memory/delete", with({{"path", b}})), "delete b");
        check(memoryRPC(*h.agent, "memory/delete", with({{"path", a}})), "delete a");
        expected += 6;  // create, create + delete, create, delete, delete
        // As in the first test, list, index history and settings add no counted change.
        check(memoryRPC(*h.agent, "memory/list", ref), "list");
        check(memoryRPC(*h.agent, "memory/history", with({{"path", "MEMORY.md"}})), "history of the index");
        check(memoryRPC(*h.agent, "memory/settings/set", Json{{"inject", true}, {"auto", true}}), "settings");
      }
    });
  for (int w = 0; w < kTurnWorkers; ++w)
    workers.emplace_back([&, w] {
      // Odd turn workers talk in a conversation inside the project and even ones in a conversation
      // without a project, matching the scope their save turns name.
      std::string tid = testing::NewTitledThread(*h.agent, w % 2 ? pid : "").id;
      for (int k = 0; k < kTurns; ++k) {
        const std::string tag = "w" + std::to_string(w) + "-k" + std::to_string(k);
        // Even k gives "save:project:w1-k0" or "save:user:w0-k0"; odd k gives "chat:w1-k1".
        const std::string text =
            k % 2 ? "chat:" + tag : std::string("save:") + (w % 2 ? "project" : "user") + ":" + tag;
        auto log = h.RunTurn(text, "", &tid);
        if (ToWire(testing::FinalTurn(log).status) != "completed") ++failures;
        ++expected;  // one tool write, or one automatic-memory write
      }
    });
  for (auto& t : workers) t.join();
  ASSERT_TRUE(testing::Settle(h.agent, 1, std::chrono::seconds(60), threadsBefore));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(model->completions.load(), kTurnWorkers * kTurns / 2);
  // Expected here is 4 clients × 8 cycles × 6 plus 4 × 8 turns, 224 in all.
  EXPECT_EQ(bank->changes.load(), expected.load()) << "round " << r;

  // Every change left exactly one revision, numbered from 1 without gaps or
  // repeats across both keys; every tool note and every fact is there.
  std::set<int64_t> ids;
  size_t total = 0;
  std::string facts;
  // The user key without a project, then the project key; the revision ids are checked over both
  // together.
  for (const MemoryKey& key : {MemoryKey{kLocalUserID, "", ""}, MemoryKey{kLocalUserID, pid, ""}}) {
    auto files = bank->ListMemory(key).value;
    std::set<std::string> names;
    for (const auto& f : files) names.insert(f.path);
    // Every save note must exist under the key matching its worker: odd workers under the project
    // key, even ones under the user key.
    for (int w = 0; w < kTurnWorkers; ++w)
      for (int k = 0; k < kTurns; k += 2)
        if ((w % 2 == 1) == !key.project_id.empty()) {
          EXPECT_TRUE(names.count("t-w" + std::to_string(w) + "-k" + std::to_string(k) + ".md")) << "round " << r;
        }
    // Each cycle ends by deleting a, so no client's first name may remain.
    for (int w = 0; w < kClients; ++w) EXPECT_FALSE(names.count("rpc" + std::to_string(w) + ".md"));
    // Histories of every name ever used: the files, the client names, the index.
    for (int w = 0; w < kClients; ++w) {
      names.insert("rpc" + std::to_string(w) + ".md");
      names.insert("rpc" + std::to_string(w) + "-b.md");
    }
    names.insert(kMemoryIndex);
    // Revisions of every name, live or deleted, are counted. The index's revision contents are
    // gathered for the fact check below.
    for (const auto& n : names)
      for (const auto& rev : bank->MemoryHistory(key, n).value) {
        ids.insert(std::stoll(rev.id));
        ++total;
        if (n == kMemoryIndex) facts += rev.content;
      }
    // The live index text is searched as well as its revisions.
    for (const auto& f : files)
      if (f.path == kMemoryIndex) facts += f.content;
  }
  // With distinct ids, smallest 1 and largest equal to the count, the numbering runs 1..224 across
  // both keys.
  EXPECT_EQ(total, size_t(expected.load())) << "round " << r;
  EXPECT_EQ(ids.size(), total) << "round " << r;
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), int64_t(total));
  // An index written over by a concurrent update keeps its fact in a revision.
  for (int w = 0; w < kTurnWorkers; ++w)
    for (int k = 1; k < kTurns; k += 2)
      EXPECT_NE(facts.find("fact chat:w" + std::to_string(w) + "-k" + std::to_string(k) + ";"), std::string::npos)
          << "round " << r;
}

// Runs 20 rounds on another thread so that a hang can be detected. If they are not all done within
// 100 seconds, the process aborts, since a deadlocked round could never be joined.
TEST(MemoryConcurrencyTest, AllOperationsInBothScopesManyRounds) {
  // Reset because this global persists across tests in the process.
  nested = 0;
  auto done = std::async(std::launch::async, [] {
    for (int r = 0; r < 20; ++r) round(r);
  });
  if (done.wait_for(std::chrono::seconds(100)) != std::future_status::ready) {
    std::fprintf(stderr, "memory operations deadlocked\n");
    std::abort();
  }
  // Rethrows any exception a round threw.
  done.get();
  EXPECT_EQ(nested.load(), 0) << "a bank call and a store call were nested on one thread";
}

}  // namespace
}  // namespace pelmora::agent
