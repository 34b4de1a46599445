// Memory methods, memory tool calls and automatic memory running together.
#include <gtest/gtest.h>

#include <atomic>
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
  // For a user message starting "save:", the tag runs from after the prefix to the first space or
  // newline, or to the end when there is none. For example, "save:w0-k2" gives the tag "w0-k2",
  // and the model answers with one memory "create" call for /memories/user/t-w0-k2.md. Any other
  // message gets a text answer: "saved it" after a tool result, else "ok".
  Error Stream(const Ctx& ctx, const std::vector<Message>& msgs, const std::vector<ToolSpec>&,
               const ChunkFn& onChunk) override {
    const Message& last = msgs.back();
    if (last.Role == "user" && base::StartsWith(last.Text, "save:")) {
      std::string tag = last.Text.substr(5, last.Text.find_first_of(" \n", 5) - 5);
      Json args{{"command", "create"}, {"path", "/memories/user/t-" + tag + ".md"}, {"file_text", "note " + tag}};
      return onChunk(testing::CallChunk("call-" + tag, "memory", args));
    }
    return onChunk(testing::TextChunk(last.Role == "tool" ? "saved it" : "ok"));
  }
  Completion Complete(const Ctx&, const std::string& prompt) override {
    size_t at = prompt.find("\nUSER: ");
    // The tag is the rest of the line after "\nUSER: ", e.g. "chat:w1-k3". Each proposed fact
    // therefore differs, and every automatic-memory request leads to its own write.
    std::string tag = prompt.substr(at + 7, prompt.find('\n', at + 7) - at - 7);
    ++completions;
    return Completion{R"({"ops":[{"scope":"user","op":"add","text":"fact )" + tag + R"(;"}]})", {}, nullptr};
  }
  // Atomic because several turn workers can call Complete at once.
  std::atomic<int> completions{0};
};

TEST(MemoryConcurrencyTest, NoDeadlockAndNoLostRevision) {
  auto model = std::make_shared<EchoMemoryModel>();
  Options o;
  o.Model = model;
  o.Memory = NewMemoryBank();
  testing::Harness h(o);

  // Four RPC workers each write their own file 40 times. Four turn workers each run 12 turns on
  // their own thread.
  constexpr int kRPCWorkers = 4, kWrites = 40, kTurnWorkers = 4, kTurns = 12;
  std::atomic<int> changes{0}, failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kRPCWorkers; ++w)
    workers.emplace_back([&, w] {
      const std::string name = "rpc" + std::to_string(w) + ".md";
      for (int i = 0; i < kWrites; ++i) {
        RPCResult r = memoryRPC(*h.agent, "memory/write",
                                Json{{"path", name}, {"content", "v" + std::to_string(i)}});
        // Only writes count as changes. The list, history and settings calls run between them only
        // to contend with the writes.
        if (r.err) ++failures; else ++changes;
        memoryRPC(*h.agent, "memory/list", Json());
        memoryRPC(*h.agent, "memory/history", Json{{"path", "MEMORY.md"}});
        memoryRPC(*h.agent, "memory/settings/set", Json{{"inject", true}, {"auto", true}});
      }
    });
  for (int w = 0; w < kTurnWorkers; ++w)
    workers.emplace_back([&, w] {
      std::string tid = testing::NewTitledThread(*h.agent).ID;
      for (int k = 0; k < kTurns; ++k) {
        const std::string tag = "w" + std::to_string(w) + "-k" + std::to_string(k);
        // Even turns save through the tool and odd turns chat. The test expects one Complete call
        // per chat turn: 4 × 12 / 2 = 24.
        const bool save = k % 2 == 0;
        auto log = h.RunTurn((save ? "save:" : "chat:") + tag, "", &tid);
        if (testing::FinalTurn(log).Status != "completed") ++failures;
        ++changes;  // one tool write, or one automatic-memory write
        // The next turn on this thread may only start once this one is done.
      }
    });
  for (auto& t : workers) t.join();
  ASSERT_TRUE(testing::WaitIdle(*h.agent, std::chrono::seconds(60)));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(model->completions.load(), kTurnWorkers * kTurns / 2);

  // Every change left exactly one revision, numbered without gaps or repeats.
  AgentMemory mem(*h.agent);
  auto files = mem.ListMemory(kLocalUserID, MemoryRef{});
  ASSERT_EQ(files.err, nullptr);
  // The expected count is 29 files: 4 RPC files, plus 24 save-turn files (6 per worker), plus 1
  // more. Revisions must total 160 + 48 = 208 (RPC writes plus one change per turn). The RPC files
  // hold 160 and the save files 24, so the one extra file takes the remaining 24 automatic-memory
  // writes.
  EXPECT_EQ(files.value.size(), size_t(1 + kRPCWorkers + kTurnWorkers * kTurns / 2));
  std::set<int64_t> ids;
  size_t total = 0;
  for (const auto& f : files.value) {
    auto hist = mem.MemoryHistory(kLocalUserID, MemoryRef{}, f.Path);
    ASSERT_EQ(hist.err, nullptr);
    for (const auto& r : hist.value) {
      ids.insert(std::stoll(r.ID));
      ++total;
    }
  }
  EXPECT_EQ(total, size_t(changes.load()));
  EXPECT_EQ(ids.size(), total);
  ASSERT_FALSE(ids.empty());
  // Revision ids form one sequence across all files. Distinct ids whose lowest is 1 and highest
  // equals the total can only be 1..total with no gap.
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), int64_t(total));
}

}  // namespace
}  // namespace pelmora::agent
