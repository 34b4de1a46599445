// Automatic memory after a completed turn.
#include <gtest/gtest.h>

#include "agent/engine.h"
#include "agent/memory/prompt.h"
#include "base/text.h"
#include "testing/memory_fakes.h"
#include "testing/scripted_completer.h"

namespace pelmora::agent {
namespace {

using testing::Harness;

// Text that memoryRequests looks for to tell automatic-memory prompts from the turn's own prompts;
// the project test below expects the filled indexes to be followed by a blank line and then this
// text.
constexpr const char* kMarker = "\nExchange:\n";

// Each test drives a whole turn through the engine harness and then reads the bank. h, model,
// bank, store and user come from the base fixture. answer queues completions and turn queues the
// turn's text reply, so a test lines up both before running.
class AutoMemoryTest : public testing::MemoryEngineTest<testing::ScriptedCompleter> {
 protected:
  // Queues the reply for the next completion request, which is the automatic-memory call; the
  // turn's own reply is queued separately with AddText.
  void answer(const std::string& reply) { model->AddCompletion(reply, CallUsage{"m", 0, 10, 5, 0, false}); }
  // Runs a turn (the model answers with reply after the given steps) and waits for automatic memory.
  Turn turn(const Thread& th, const std::string& text, const std::string& reply = "Noted.") {
    model->AddText(reply);
    std::string tid = th.id;
    // tid holds th's id, so the turn continues that thread rather than starting a new one.
    auto log = h->RunTurn(text, "", &tid);
    // Automatic memory runs after the turn's final event, so without this wait the checks on the
    // bank and the prompts could run before it finished.
    EXPECT_TRUE(testing::WaitIdle(*h->agent));
    return testing::FinalTurn(log);
  }
  std::string index(const MemoryKey& k) {
    // Returns "<missing>" when the key has no MEMORY.md, so a test can tell a file never written
    // from one written empty.
    for (const auto& f : bank->ListMemory(k).value)
      if (f.path == kMemoryIndex) return f.content;
    return "<missing>";
  }
  // The automatic-memory requests the model got.
  std::vector<std::string> memoryRequests() {
    std::vector<std::string> out;
    // Prompts() holds every prompt the model saw, the turn's included; only those carrying kMarker
    // are automatic-memory requests.
    for (const auto& p : model->Prompts())
      if (p.find(kMarker) != std::string::npos) out.push_back(p);
    return out;
  }
  size_t memoryPrompts() { return memoryRequests().size(); }
};

// The ops object is found inside prose, and the user text is trimmed before it reaches the prompt.
// An add to an empty index creates the index with the "# Memory" heading, and its one revision is
// recorded as by "auto".
TEST_F(AutoMemoryTest, AddsALineFromTheReplyInsideProse) {
  answer(
      "Here is what I found.\n{\"ops\":[{\"scope\":\"user\",\"op\":\"add\",\"text\":\"Prefers tabs\"}]}\nThat's all.");
  Thread th = testing::NewTitledThread(*h->agent);
  EXPECT_EQ(ToWire(turn(th, "  I always use tabs  ", "Got it, tabs.").status), "completed");
  EXPECT_EQ(index(user), "# Memory\n- Prefers tabs\n");
  auto hist = bank->MemoryHistory(user, kMemoryIndex).value;
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].by, "auto");

  auto prompts = memoryRequests();
  ASSERT_EQ(prompts.size(), 1u);
  // With an empty user index and no project, the first %s becomes "(empty)" plus the note that
  // only user scope may be used.
  std::string indexes =
      "Current user memory (MEMORY.md):\n(empty)\n\n"
      "This conversation is not in a project: use only user scope.\n";
  // The template's three %s are filled in order: indexes, trimmed user text, then the turn's
  // reply.
  std::string want = kAutoMemoryTemplate;
  want.replace(want.find("%s"), 2, indexes);
  want.replace(want.find("%s"), 2, "I always use tabs");
  want.replace(want.find("%s"), 2, "Got it, tabs.");
  EXPECT_EQ(prompts[0], want);

  // The same fact again changes nothing.
  answer(R"({"ops":[{"scope":"user","op":"add","text":"- Prefers tabs"}]})");
  // Adding "- Prefers tabs" matches the line already there, so nothing is written and the history
  // still holds one revision.
  turn(th, "tabs, remember");
  EXPECT_EQ(index(user), "# Memory\n- Prefers tabs\n");
  EXPECT_EQ(bank->MemoryHistory(user, kMemoryIndex).value.size(), 1u);
}

// Only the first three ops are considered, and ops for scopes not offered are dropped. In a thread
// without a project, the project and team ops take two of the three places, so only "one" is added
// and "two" is never applied.
TEST_F(AutoMemoryTest, AtMostThreeOperationsAndOnlyOfferedScopes) {
  answer(R"({"ops":[{"scope":"project","op":"add","text":"P"},{"scope":"team","op":"add","text":"T"},)"
         R"({"scope":"user","op":"add","text":"one"},{"scope":"user","op":"add","text":"two"}]})");
  turn(testing::NewTitledThread(*h->agent), "hello");
  EXPECT_EQ(index(user), "# Memory\n- one\n");

  // A project with a seeded index, so the second run offers project scope and its replace op can
  // match "uses cmake".
  std::string pid = store->Put(Project{.name = "p", .role = "owner"});
  const MemoryKey project{kLocalUserID, pid, ""};
  ASSERT_EQ(bank->PutMemory(project, kMemoryIndex, "# Project\n- uses cmake\n", "user").err, nullptr);
  answer(R"({"ops":[{"scope":"project","op":"replace","old":"uses cmake","new":"uses cmake and ninja"},)"
         R"({"scope":"user","op":"add","text":"three"},{"scope":"user","op":"add","text":"four"}]})");
  turn(testing::NewTitledThread(*h->agent, pid), "build notes");
  EXPECT_EQ(index(project), "# Project\n- uses cmake and ninja\n");
  // All three ops of the second answer apply: one project replace and two user adds appended after
  // "- one".
  EXPECT_EQ(index(user), "# Memory\n- one\n- three\n- four\n");
  auto prompts = memoryRequests();
  ASSERT_EQ(prompts.size(), 2u);
  // With a project, the user index comes first and the project index second, each followed by a
  // blank line, and the no-project note is left out.
  EXPECT_NE(prompts[1].find("Current user memory (MEMORY.md):\n# Memory\n- one\n\nCurrent project memory (MEMORY.md):\n"
                            "# Project\n- uses cmake\n\n\nExchange:"),
            std::string::npos);
  EXPECT_EQ(prompts[1].find("not in a project"), std::string::npos);
}

// Both the 5000-character user text and the 4500-character reply are cut to 4000 characters in the
// prompt; the empty ops list writes nothing, so the index stays missing.
TEST_F(AutoMemoryTest, LongTextsAreCut) {
  answer(R"({"ops":[]})");
  std::string text(5000, 'u'), reply(4500, 'r');
  turn(testing::NewTitledThread(*h->agent), text, reply);
  auto prompts = memoryRequests();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_NE(prompts[0].find("USER: " + std::string(4000, 'u') + "\n\nASSISTANT: " + std::string(4000, 'r') + "\n\n"),
            std::string::npos);
  EXPECT_EQ(index(user), "<missing>");
}

TEST_F(AutoMemoryTest, SkippedCases) {
  answer(R"({"ops":[{"scope":"user","op":"add","text":"should not appear"}]})");
  Thread th = testing::NewTitledThread(*h->agent);

  // A turn whose memory tool call changed memory (even with "no change").
  ASSERT_EQ(bank->PutMemory(user, "x.md", "same", "user").err, nullptr);
  // The tool path /memories/user/x.md names the same file the bank holds under the user key as
  // x.md, and its content is already "same".
  model->AddCall("c1", "memory", Json{{"command", "create"}, {"path", "/memories/user/x.md"}, {"file_text", "same"}});
  turn(th, "save x");
  EXPECT_EQ(memoryPrompts(), 0u);

  // A failed turn.
  model->Add(testing::ScriptStep{{}, base::Wrap(ErrModel, "boom"), nullptr});
  std::string tid = th.id;
  EXPECT_EQ(ToWire(testing::FinalTurn(h->RunTurn("fail", "", &tid)).status), "failed");
  ASSERT_TRUE(testing::WaitIdle(*h->agent));
  EXPECT_EQ(memoryPrompts(), 0u);

  // A sub-agent's thread.
  NewThread child;
  child.title = "child";
  child.parent_id = th.id;
  child.agent_name = "helper";
  Thread sub = h->agent->CreateThread(kLocalUserID, child).value;
  turn(sub, "sub-agent work");
  EXPECT_EQ(memoryPrompts(), 0u);

  // auto off, then inject off.
  ASSERT_EQ(bank->SetMemorySettings(kLocalUserID, MemorySettings{true, false}), nullptr);
  turn(th, "hello");
  ASSERT_EQ(bank->SetMemorySettings(kLocalUserID, MemorySettings{false, true}), nullptr);
  turn(th, "hello");
  EXPECT_EQ(memoryPrompts(), 0u);

  // A view-only turn does get automatic memory.
  ASSERT_EQ(bank->SetMemorySettings(kLocalUserID, MemorySettings{true, true}), nullptr);
  // The answer queued at the start went unused by the skipped turns, which made no completion
  // request, and it is applied by this one.
  model->AddCall("c2", "memory", Json{{"command", "view"}, {"path", "/memories"}});
  turn(th, "what do you know?");
  EXPECT_EQ(memoryPrompts(), 1u);
  EXPECT_EQ(index(user), "# Memory\n- should not appear\n");
}

TEST_F(AutoMemoryTest, FailedCompletionChangesNothing) {
  // The completion fails after it was requested: the prompt is counted, but no index is written.
  model->AddCompletion(Completion{"", {}, base::Wrap(ErrModel, "down")});
  turn(testing::NewTitledThread(*h->agent), "hello");
  EXPECT_EQ(memoryPrompts(), 1u);
  EXPECT_EQ(index(user), "<missing>");
}

// Usage records are counted per turn. A turn with auto off adds plain records, an answered
// completion adds one more, and a failed completion adds none.
TEST_F(AutoMemoryTest, OnlyAnsweredCompletionsAreMetered) {
  Thread th = testing::NewTitledThread(*h->agent);
  auto usageOf = [&](const std::string& text) {
    size_t before = store->UsageCount();
    turn(th, text);
    return store->UsageCount() - before;
  };
  ASSERT_EQ(bank->SetMemorySettings(kLocalUserID, MemorySettings{true, false}), nullptr);
  const size_t plain = usageOf("no automatic memory");
  ASSERT_EQ(bank->SetMemorySettings(kLocalUserID, MemorySettings{true, true}), nullptr);
  answer(R"({"ops":[]})");
  EXPECT_EQ(usageOf("answered"), plain + 1);
  model->AddCompletion(Completion{"", {}, base::Wrap(ErrModel, "down")});
  EXPECT_EQ(usageOf("failed"), plain);
  EXPECT_EQ(memoryPrompts(), 2u);
}

TEST(AutoMemoryOps, ParseAndApply) {
  // parseAutoOps gives no ops without a JSON object, with braces in the wrong order, with a
  // non-string text, or with ops that is not an array; an object embedded in other text is still
  // found.
  EXPECT_TRUE(parseAutoOps("no json here").empty());
  EXPECT_TRUE(parseAutoOps("} backwards {").empty());
  EXPECT_TRUE(parseAutoOps(R"({"ops":[{"scope":"user","op":"add","text":5}]})").empty());
  EXPECT_TRUE(parseAutoOps(R"({"ops": "none"})").empty());
  auto ops = parseAutoOps(R"(x {"ops":[{"scope":"user","op":"replace","old":"a","new":"b"}]} y)");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].old, "a");
  EXPECT_EQ(ops[0].new_, "b");

  auto model = std::make_shared<testing::ScriptedModel>();
  Options o;
  o.model = model;
  o.memory = NewMemoryBank();
  Harness h(o);
  // Empty project and workspace ids make this the user scope.
  const MemoryKey key{kLocalUserID, "", ""};
  // Worked examples from the table: a blank index gets "# Memory" and the trimmed text as "-
  // fact"; "-dash" is kept as written and trailing blank lines go; an add of "- fact" counts as
  // known against "- fact one"; a 400-character add is clipped to 300; replace trims " - a " to
  // match "- a"; an empty new text removes the line; an old text found twice, a missing old text
  // and an unknown op leave the index as it was and still return no error.
  struct Case {
    const char* name;
    std::string before;
    autoOp op;
    std::string after;  // "<missing>" when nothing is written
  } cases[] = {
      {"add to blank index", "  \n", {"user", "add", "  fact  ", "", ""}, "# Memory\n- fact\n"},
      {"add keeps a dash", "# M\n\n\n", {"user", "add", "-dash", "", ""}, "# M\n-dash\n"},
      {"known fact", "# M\n- fact one\n", {"user", "add", "- fact", "", ""}, "# M\n- fact one\n"},
      {"empty add", "# M\n", {"user", "add", "   ", "", ""}, "# M\n"},
      {"long add is clipped",
       "# M\n",
       {"user", "add", std::string(400, 'z'), "", ""},
       "# M\n- " + std::string(300, 'z') + "\n"},
      {"replace", "# M\n- a\n- b\n", {"user", "replace", "", " - a ", "- A"}, "# M\n- A\n- b\n"},
      {"remove a line", "# M\n- a\n- b\n", {"user", "replace", "", "- a", ""}, "# M\n- b\n"},
      {"remove the last text", "# M\n- b", {"user", "replace", "", "- b", ""}, "# M\n"},
      {"ambiguous", "# M\n- a\n- a\n", {"user", "replace", "", "- a", "x"}, "# M\n- a\n- a\n"},
      {"missing old", "# M\n", {"user", "replace", "", "nope", "x"}, "# M\n"},
      {"unknown op", "# M\n", {"user", "delete", "x", "", ""}, "# M\n"},
  };
  for (const auto& c : cases) {
    // Each case starts from its own index, written over the previous case's.
    ASSERT_EQ(o.memory->PutMemory(key, kMemoryIndex, c.before, "user").err, nullptr);
    EXPECT_EQ(applyAutoOp(*h.agent, key, c.op), nullptr) << c.name;
    EXPECT_EQ(o.memory->ListMemory(key).value[0].content, c.after) << c.name;
  }
  // Refusals of the writing rules come back as errors.
  ASSERT_EQ(o.memory->PutMemory(key, kMemoryIndex, std::string(32760, 'x'), "user").err, nullptr);
  EXPECT_TRUE(base::Is(applyAutoOp(*h.agent, key, {"user", "add", "one more line", "", ""}), ErrInvalidRequest));
}

}  // namespace
}  // namespace pelmora::agent
