/*
 * Checks the script helpers directly, then runs whole turns through the test harness. One fast
 * turn is checked event by event and against the saved history. Another, with slowed shell lines,
 * is interrupted mid-output.
 */
#include "agent/replay/replay.h"

#include <gtest/gtest.h>

#include "testing/scripted_model.h"

using namespace pelmora;
using namespace pelmora::agent;
using namespace std::chrono_literals;

// The English opening splits into six-rune pieces with a shorter tail, and Chinese begins with a
// three-rune piece; the final sizes are byte counts.
TEST(Replay, ScriptAndPieces) {
  EXPECT_EQ(replay::pieces("Sure, let me look at the project first."),
            (std::vector<std::string>{"Sure, ", "let me", " look ", "at the", " proje", "ct fir", "st."}));
  EXPECT_EQ(replay::pieces("好的，我先看看项目结构。").front(), "好的，");
  EXPECT_TRUE(replay::pieces("").empty());
  EXPECT_TRUE(replay::isChinese("fix the 页 please"));
  EXPECT_FALSE(replay::isChinese("hello"));
  EXPECT_EQ(replay::scriptFor("").opening, "Sure, let me look at the project first.");
  EXPECT_EQ(replay::scriptFor("").final.size(), 200u);
  EXPECT_EQ(replay::scriptFor("你好").final.size(), 222u);
  EXPECT_EQ(base::Encode(replay::schema("command")),
            R"({"type":"object","required":["command"],"properties":{"command":{"type":"string"}}})");
}

namespace {
// Model and tools share the same pacing.
pelmora::testing::Harness replayHarness(replay::Pacing p) {
  Options o;
  o.model = std::make_shared<replay::Model>(p);
  o.tools = replay::Tools(p);
  return pelmora::testing::Harness(o);
}
}  // namespace

TEST(Replay, WholeTurn) {
  auto h = replayHarness(replay::Pacing::Fast());
  std::string tid;
  auto log = h.RunTurn("hello", "", &tid);
  std::vector<std::string> kinds;
  // Deltas are dropped so the started and completed order is compared regardless of piece counts.
  for (const auto& e : log)
    if (ToWire(e.type) != "item.delta") kinds.push_back(ToWire(e.type) + (e.item ? ":" + ToWire(e.item->type) : ""));
  EXPECT_EQ(kinds,
            (std::vector<std::string>{
                "turn.started", "item.started:user_message", "item.completed:user_message", "item.started:reasoning",
                "item.completed:reasoning", "item.started:agent_message", "item.completed:agent_message",
                "item.started:command", "item.completed:command", "item.started:file_change",
                "item.completed:file_change", "item.started:web_search", "item.completed:web_search",
                "item.started:agent_message", "item.completed:agent_message", "turn.completed"}));
  // Completed order puts the command at index 3, the file change at 4 and the search at 5.
  auto items = pelmora::testing::CompletedItems(log);
  EXPECT_EQ(items[3].command, "ls");
  EXPECT_EQ(items[3].output, "README.md\napp/\ncomponents/\npackage.json\npublic/\n");
  EXPECT_EQ(items[3].exit_code, 0);
  EXPECT_EQ(items[4].changes.at(0).diff.size(), 125u);
  EXPECT_EQ(items[5].results.size(), 2u);
  // Four model steps: the saved history holds three tool results and the final answer.
  auto msgs = h.store->Messages(kLocalUserID, tid).value;
  int tools = 0;
  for (const auto& m : msgs) tools += m.role == "tool";
  EXPECT_EQ(tools, 3);
  EXPECT_EQ(msgs.back().text, replay::scriptFor("").final);
  EXPECT_EQ(ToWire(pelmora::testing::FinalTurn(log).status), "completed");
}

TEST(Replay, InterruptDuringShellOutput) {
  replay::Pacing p = replay::Pacing::Fast();
  // Only shell lines are slowed, so the interrupt lands during the command's output.
  p.shell_line = 200ms;
  auto h = replayHarness(p);
  auto th = h.agent->StartThread(kLocalUserID, "");
  auto turn = h.agent->StartTurn(kLocalUserID, th.value.id, TurnInput{"hi", {}, ""});
  // Wait for the first shell line, then interrupt.
  (void)Follow(base::Background(), *h.store, kLocalUserID, turn.value.id, 0, 60s, [&](const Event* e) -> base::Error {
    if (e && ToWire(e->type) == "item.delta" && e->field == "output") return base::NewError("seen");
    return nullptr;
  });
  EXPECT_FALSE(h.agent->Interrupt(kLocalUserID, turn.value.id));
  auto log = h.Wait(turn.value.id);
  EXPECT_EQ(ToWire(pelmora::testing::FinalTurn(log).status), "interrupted");
  auto items = pelmora::testing::CompletedItems(log);
  EXPECT_EQ(ToWire(items.back().type), "command");
  EXPECT_EQ(ToWire(items.back().status), "failed");
  EXPECT_EQ(items.back().output.substr(0, 10), "README.md\n");
  // The full listing is 48 bytes, so under 40 shows the run stopped before all lines were written.
  EXPECT_LT(items.back().output.size(), 40u);
}
