#include "agent/context_window.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "base/uuid.h"
#include "testing/fake_tool.h"
#include "testing/scripted_model.h"

namespace pelmora::agent {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::ScriptedModel;
using testing::TextChunk;

Message User(const std::string& text, int images = 0) {
  Message m;
  m.role = "user";
  m.text = text;
  for (int i = 0; i < images; ++i) m.images.push_back("img" + std::to_string(i));
  return m;
}
Message Asst(const std::string& text, std::vector<ToolCall> calls = {}) {
  Message m;
  m.role = "assistant";
  m.text = text;
  m.calls = std::move(calls);
  return m;
}
Message ToolResult(const std::string& text) {
  Message m;
  m.role = "tool";
  m.call_id = "c";
  m.text = text;
  return m;
}
Message Mark(const std::string& summary) {
  Message m = User(kCompactionMarkPrefix + summary);
  m.compacted = true;
  return m;
}
Chunk UsageChunk(int64_t miss, bool estimated = false) {
  Chunk c;
  c.usage = CallUsage{"", 0, miss, 10, 0, estimated};
  return c;
}
Error Overflow() {
  return base::WrapText(ErrModel, "model error: status 400: This model's Maximum Context Length is 131072 tokens");
}

// A pricing file whose default model has the given context window.
struct WindowFile {
  fs::path path = fs::temp_directory_path() / ("window-" + base::NewID() + ".json");
  fs::file_time_type stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  explicit WindowFile(int64_t window) { Write(window); }
  void Write(int64_t window) {
    std::ofstream(path, std::ios::trunc) << R"({"credit_price":0.01,"default_model":"m","estimate_image_tokens":1000,)"
                                         << R"("models":{"m":{"context_window":)" << window << "}}}";
    stamp += std::chrono::seconds(10);
    fs::last_write_time(path, stamp);
  }
  ~WindowFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
};

// A tool whose every result is 2000 runes (600 estimated tokens).
// One registered turn with its Run, for driving the context operations directly.
struct RunRig {
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::unique_ptr<Harness> h;
  std::shared_ptr<agent::Run> run;
  explicit RunRig(std::shared_ptr<PricingSource> pricing = nullptr) {
    Options o;
    o.model = model;
    o.pricing = std::move(pricing);
    h = std::make_unique<Harness>(std::move(o));
    Thread th = h->agent->StartThread(kLocalUserID, "t").value;
    Turn turn;
    turn.id = base::NewID();
    turn.thread_id = th.id;
    turn.status = agent::TurnStatus::Running;
    EXPECT_FALSE(h->store->CreateTurn(turn));
    run = std::make_shared<agent::Run>(h->agent.get(), turn, th, kLocalUserID, "", base::NewSignal());
  }
  std::vector<Item> Items() { return testing::CompletedItems(h->store->Events(kLocalUserID, run->turnID(), 0).events); }
};

TEST(ContextWindow, TokenEstimates) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"", 0}, {"abc", 1}, {"abcdefghij", 3}, {"abcdefghijk", 4}, {"中文", 2}, {"a中", 1}, {"\xff\xfe", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(EstimateTokens(c.text), c.want) << c.text;
  // Counted piece by piece as an answer streams (pieces end at characters),
  // the estimate is the whole text's.
  TokenTally tally;
  std::string whole;
  for (const auto& c : cases) {
    tally.Add(c.text);
    whole += c.text;
  }
  EXPECT_EQ(tally.Tokens(), EstimateTokens(whole));

  Message m = User("abcdefghij", 2);  // 3 + 2 images + 4
  Message a = Asst("");
  a.reasoning = "abc";                                                         // 1
  a.server = Json{{"k", "v"}};                                                 // {"k":"v"}: 9 runes -> 3
  a.calls = {ToolCall{"call-id-not-counted", "read_file", Json{{"p", "x"}}}};  // 3 + 3
  ToolSpec spec{"shell", "runs", Json::object()};                              // 2 + 2 + 1
  EXPECT_EQ(estimateInput(std::vector<Message>{m}, {}, 1000), 3 + 2000 + 4);
  EXPECT_EQ(estimateInput(std::vector<Message>{m, a}, std::vector<ToolSpec>{spec}, 0),
            (3 + 4) + (1 + 3 + 4 + 3 + 3) + (2 + 2 + 1));
}

TEST(ContextWindow, OverflowErrors) {
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Overflow(), true},
      {base::WrapText(ErrModel, "model error: Prompt is too long"), true},
      {base::WrapText(ErrModel, "model error: CONTEXT_LENGTH_EXCEEDED"), true},
      {base::Wrap(base::Wrap(ErrModel, "too many tokens"), "step"), true},
      {base::NewError("status 400: maximum context length exceeded"), false},  // not a model error
      {base::WrapText(ErrModel, "model error: status 500"), false},
      {ErrModel, false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOverflow(c.err), c.want) << base::Text(c.err);
}

TEST(ContextWindow, Budgets) {
  struct Case {
    int64_t window, words, user;
  } cases[] = {{128000, 2500, 8000}, {32000, 1280, 3200}, {4000, 200, 400}, {1000000, 2500, 8000}};
  for (const auto& c : cases) {
    EXPECT_EQ(summaryWords(c.window), c.words) << c.window;
    EXPECT_EQ(userBudget(c.window), c.user) << c.window;
  }
}

TEST(ContextWindow, Transcript) {
  Message sys;
  sys.role = "system";
  sys.text = "you are";
  Message reasoned = Asst("looking");
  reasoned.reasoning = "secret thoughts";
  reasoned.server = Json{{"hosted", true}};
  reasoned.calls = {ToolCall{"1", "read_file", Json{{"path", std::string(700, 'p')}}}};
  std::vector<Message> msgs = {sys,     Mark("old work"), User("hi", 2), reasoned, ToolResult(std::string(2000, 'r')),
                               Asst("")};
  std::string args = base::clip(base::Encode(reasoned.calls[0].args), 600);
  std::string want =
      "EARLIER SUMMARY:\nold work\n\nUSER: hi [2 image(s) attached]\n\nASSISTANT: looking\n\nTOOL CALL "
      "read_file: " +
      args + "\n\nTOOL RESULT: " + std::string(1500, 'r');
  EXPECT_EQ(renderTranscript(msgs, 100000), want);
  EXPECT_EQ(base::RuneCount(args), 600u);

  // Entries are taken newest first while they fit; the rest is counted.
  std::vector<Message> three = {User("first message"), Asst("second message"), User("third")};
  int64_t newest = EstimateTokens("USER: third") + 2;
  EXPECT_EQ(renderTranscript(three, newest), "[2 older entries omitted]\n\nUSER: third");
  EXPECT_EQ(renderTranscript(three, newest - 1), "[3 older entries omitted]\n\n");
  EXPECT_EQ(renderTranscript({}, 10), "");
}

TEST(ContextWindow, RecentUserText) {
  std::vector<Message> msgs = {
      User("first\nsecond line"), Mark("summary"), User(kSubAgentReminder), Asst("reply"), User(""), User("latest")};
  EXPECT_EQ(recentUserText(msgs, 1000),
            "\n\nRecent user messages, verbatim (oldest first):\n\n> first\n> second line\n\n> latest");
  // The newest is always taken; an older one that would pass the budget stops the walk.
  std::string big(9000, 'x');
  EXPECT_EQ(recentUserText({User("older"), User(big)}, 10),
            std::string(kRecentUserHeader) + "\n\n> " + std::string(4000, 'x'));
  EXPECT_EQ(recentUserText({User("a"), User("b"), User("c")}, 2), std::string(kRecentUserHeader) + "\n\n> b\n\n> c");
  EXPECT_EQ(recentUserText({Asst("x"), Mark("y")}, 100), "");
}

TEST(ContextWindow, FromCompactionMark) {
  std::vector<Message> msgs = {User("a"), Mark("one"), User("b"), Mark("two"), User("c")};
  auto tail = fromCompactionMark(msgs);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].text, kCompactionMarkPrefix + std::string("two"));
  EXPECT_EQ(fromCompactionMark({User("a"), User("b")}).size(), 2u);
}

TEST(ContextWindow, ClearOldOutput) {
  History r;
  std::string big(5000, 'b');
  // The four newest tool results are spared however large; older ones over 300 runes are blanked.
  r.prior = {ToolResult(big), ToolResult(std::string(301, 'x')), ToolResult(std::string(300, 'y'))};
  Message hosted1 = Asst("a"), hosted2 = Asst("b");
  hosted1.server = Json{{"n", 1}};
  hosted2.server = Json{{"n", 2}};
  r.msgs = {User("u"),       hosted1,        ToolResult(kClearedOutput), ToolResult(big), hosted2, ToolResult(big),
            ToolResult(big), ToolResult(big)};
  std::vector<Message> storedPrior = r.prior;
  EXPECT_TRUE(clearOld(r));
  EXPECT_EQ(r.msgs[3].text, big);
  EXPECT_EQ(r.msgs[5].text, big);
  EXPECT_EQ(r.msgs[2].text, kClearedOutput);  // the fourth spared one
  EXPECT_TRUE(r.msgs[1].server.is_null());    // older hosted record removed
  EXPECT_FALSE(r.msgs[4].server.is_null());   // newest kept
  EXPECT_EQ(r.prior[0].text, kClearedOutput);
  EXPECT_EQ(r.prior[1].text, kClearedOutput);
  EXPECT_EQ(r.prior[2].text, std::string(300, 'y'));
  EXPECT_EQ(storedPrior[0].text, big);  // prior was replaced by a changed copy
  EXPECT_FALSE(clearOld(r));            // nothing left to change

  // A history whose tool results are all among the newest four is never cleared.
  r.prior.clear();
  r.msgs = {User("u"), ToolResult(big), ToolResult(big), ToolResult(big), ToolResult(big)};
  EXPECT_FALSE(clearOld(r));
  // A placeholder beyond the spared ones is no change.
  r.msgs.insert(r.msgs.begin() + 1, ToolResult(kClearedOutput));
  EXPECT_FALSE(clearOld(r));
}

TEST(ContextWindow, PromptSize) {
  History r;
  ToolSpec spec{"shell", "runs commands", Json::object()};
  r.sys = "system text";
  Message measured = Asst("earlier");
  measured.prompt_tokens = 5000;
  r.prior = {User("old"), measured, ToolResult("after")};
  r.msgs = {User("now"), Asst("step")};
  // Measured in this turn: that size plus what was added since (no specs, no system).
  r.last_input = 7000;
  r.last_sent = 1;
  EXPECT_EQ(promptTokens(r, {spec}, 1000), 7000 + estimateInput(std::vector<Message>{r.msgs[1]}, {}, 1000));
  // Else the newest measured message of the stored history.
  r.last_input = 0;
  EXPECT_EQ(promptTokens(r, {spec}, 1000),
            5000 + estimateInput(std::vector<Message>{r.prior[2]}, {}, 1000) + estimateInput(r.msgs, {}, 1000));
  // After clearing, or with nothing measured: the full request.
  r.cleared = true;
  Message sys;
  sys.role = "system";
  sys.text = r.sys;
  std::vector<Message> full = {sys, r.prior[0], r.prior[1], r.prior[2], r.msgs[0], r.msgs[1]};
  EXPECT_EQ(promptTokens(r, {spec}, 1000), estimateInput(full, {spec}, 1000));
  // A stale measurement (more messages counted than exist) is not used.
  r.cleared = false;
  r.last_input = 9000;
  r.last_sent = 5;
  EXPECT_EQ(promptTokens(r, {spec}, 1000),
            5000 + estimateInput(std::vector<Message>{r.prior[2]}, {}, 1000) + estimateInput(r.msgs, {}, 1000));
}

TEST(ContextWindow, FitThresholds) {
  // Window 10000: clear at 6000, compact at 8000, growth of 2500 after a compaction.
  WindowFile wf(10000);
  auto pricing = NewPricingSource(wf.path.string());
  {
    RunRig rig(pricing);
    agent::Run& run = *rig.run;
    History& r = run.history();
    r.msgs = {User("u"),      ToolResult(std::string(1000, 'x')), ToolResult("a"), ToolResult("b"), ToolResult("c"),
              ToolResult("d")};
    r.last_sent = static_cast<int>(r.msgs.size());
    r.last_input = 5999;
    EXPECT_FALSE(run.stepLoop().fit(base::Background(), {}));
    EXPECT_FALSE(r.cleared);
    r.last_input = 6000;  // clears; the full estimate then is small: no compaction
    EXPECT_FALSE(run.stepLoop().fit(base::Background(), {}));
    EXPECT_TRUE(r.cleared);
    EXPECT_EQ(r.last_input, 0);
    EXPECT_EQ(r.msgs[1].text, kClearedOutput);
    EXPECT_EQ(r.compactions, 0);
    EXPECT_TRUE(rig.model->Requests().empty());
  }
  {
    RunRig rig(pricing);
    agent::Run& run = *rig.run;
    History& r = run.history();
    for (int i = 0; i < 3; ++i) rig.model->AddText("summary " + std::to_string(i));
    auto grow = [&](int64_t size) {
      r.msgs.push_back(Asst("step"));
      r.last_sent = static_cast<int>(r.msgs.size());
      r.last_input = size;
    };
    r.msgs = {User("task")};
    grow(8000);
    EXPECT_FALSE(run.stepLoop().fit(base::Background(), {}));
    EXPECT_EQ(r.compactions, 1);
    EXPECT_EQ(r.post_compact, -1);
    grow(9500);  // no measured prompt since the compaction: wait for one
    EXPECT_FALSE(run.stepLoop().fit(base::Background(), {}));
    EXPECT_EQ(r.compactions, 1);
    r.post_compact = 7000;
    grow(9499);  // grew by less than a quarter of the window
    EXPECT_FALSE(run.stepLoop().fit(base::Background(), {}));
    EXPECT_EQ(r.compactions, 1);
    grow(9500);
    EXPECT_FALSE(run.stepLoop().fit(base::Background(), {}));
    EXPECT_EQ(r.compactions, 2);
    r.post_compact = 1;
    grow(9000);
    EXPECT_FALSE(run.stepLoop().fit(base::Background(), {}));
    EXPECT_EQ(r.compactions, 3);
    r.post_compact = 1;
    grow(9999);  // a fourth is never attempted
    EXPECT_FALSE(run.stepLoop().fit(base::Background(), {}));
    EXPECT_EQ(r.compactions, 3);
    EXPECT_EQ(rig.model->Requests().size(), 3u);
  }
}

TEST(ContextWindow, CompactBuildsTheMark) {
  RunRig rig;
  agent::Run& run = *rig.run;
  History& r = run.history();
  rig.model->Add({{TextChunk("  ## Goal\nship it  "), UsageChunk(900)}});
  r.prior = {User("earlier ask"), Asst("earlier reply")};
  r.msgs = {User("do the thing")};
  r.last_input = 100;
  r.last_sent = 1;
  ASSERT_FALSE(run.stepLoop().compact(base::Background()));
  ASSERT_EQ(r.msgs.size(), 1u);
  EXPECT_TRUE(r.prior.empty());
  EXPECT_TRUE(r.msgs[0].compacted);
  EXPECT_EQ(r.msgs[0].role, "user");
  // At the very start of a turn there is no continue line, but the user's message is quoted.
  EXPECT_EQ(r.msgs[0].text, std::string(kCompactionMarkPrefix) + "## Goal\nship it" + kRecentUserHeader +
                                "\n\n> earlier ask\n\n> do the thing");
  EXPECT_EQ(r.last_input, 0);
  EXPECT_EQ(r.last_sent, 0);
  EXPECT_EQ(r.post_compact, -1);
  EXPECT_EQ(r.compactions, 1);
  auto items = rig.Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(ToWire(items[0].type), "compaction");
  EXPECT_EQ(ToWire(items[0].status), "completed");
  EXPECT_EQ(items[0].text, "## Goal\nship it");

  // The summarizer request: its own system text and the transcript inside the instruction.
  auto req = rig.model->Requests().at(0);
  ASSERT_EQ(req.size(), 2u);
  EXPECT_EQ(req[0].role, "system");
  EXPECT_EQ(req[0].text, kSummarizerSystem);
  EXPECT_TRUE(rig.model->SpecsSeen().at(0).empty());
  std::string instruction = kSummaryInstruction;
  instruction.replace(instruction.find("%d"), 2, "2500");
  EXPECT_EQ(req[1].text,
            "<transcript>\nUSER: earlier ask\n\nASSISTANT: earlier reply\n\nUSER: do the thing" + instruction);
  // The summary's usage counts in the turn.
  auto u = run.total();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->input_tokens, 900);

  // A mid-turn compaction adds the continue line, and quotes the mark's own user text no more.
  r.msgs.push_back(Asst("working"));
  rig.model->AddText("second summary");
  ASSERT_FALSE(run.stepLoop().compact(base::Background()));
  EXPECT_TRUE(r.msgs[0].text.ends_with(kContinueLine));
  EXPECT_EQ(r.msgs[0].text.find("> earlier ask"), std::string::npos);
  EXPECT_NE(rig.model->Requests().at(1)[1].text.find("EARLIER SUMMARY:\n## Goal"), std::string::npos);
}

TEST(ContextWindow, SummarizerFailures) {
  {
    // Only white space: the compaction fails and the history stays.
    RunRig rig;
    agent::Run& run = *rig.run;
    History& r = run.history();
    rig.model->AddText(" \n\t ");
    r.msgs = {User("a"), Asst("b")};
    Error err = run.stepLoop().compact(base::Background());
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, ErrModel));
    EXPECT_EQ(base::Text(err), "model error: empty compaction summary");
    EXPECT_EQ(r.msgs.size(), 2u);
    EXPECT_EQ(r.compactions, 0);
    ASSERT_EQ(rig.Items().size(), 1u);
    EXPECT_EQ(ToWire(rig.Items()[0].status), "failed");
    auto u = run.total();  // the estimated usage of the failed call still counts
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->estimated);
  }
  {
    // An overflow of the summarizer halves the budget once.
    RunRig rig;
    agent::Run& run = *rig.run;
    History& r = run.history();
    rig.model->Add({{}, Overflow(), nullptr});
    rig.model->AddText("short");
    r.msgs = {User("a")};
    ASSERT_FALSE(run.stepLoop().compact(base::Background()));
    EXPECT_EQ(rig.model->Requests().size(), 2u);
    EXPECT_EQ(r.compactions, 1);
  }
  {
    RunRig rig;
    agent::Run& run = *rig.run;
    History& r = run.history();
    rig.model->Add({{}, Overflow(), nullptr});
    rig.model->Add({{}, Overflow(), nullptr});
    r.msgs = {User("a")};
    Error err = run.stepLoop().compact(base::Background());
    EXPECT_TRUE(isOverflow(err));
    EXPECT_EQ(rig.model->Requests().size(), 2u);
    EXPECT_EQ(r.msgs[0].text, "a");
  }
  {
    // A cancelled turn reports the cancellation.
    RunRig rig;
    agent::Run& run = *rig.run;
    History& r = run.history();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    r.msgs = {User("a")};
    Error err = run.stepLoop().compact(ctx);
    EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  }
}

TEST(ContextWindow, InstructionTemplate) {
  std::string t = kSummaryInstruction;
  EXPECT_EQ(t.size(), 661u);
  EXPECT_TRUE(t.starts_with("\n</transcript>\n\n"));
  EXPECT_TRUE(
      t.ends_with("Be specific and dense, at most %d words. Do not invent anything that is not in the transcript."));
  size_t at = 0;
  for (const char* section : {"## Goal", "## Done", "## Decisions", "## Failures", "## State", "## Next"}) {
    size_t pos = t.find(std::string("\n") + section);
    ASSERT_NE(pos, std::string::npos) << section;
    EXPECT_GT(pos, at) << section;
    at = pos;
  }
  EXPECT_EQ(std::string(kClearedOutput).size(), 67u);
  EXPECT_EQ(std::string(kCompactionMarkPrefix).size(), 126u);
  EXPECT_EQ(std::string(kContinueLine).size(), 67u);
  EXPECT_EQ(std::string(kRecentUserHeader).size(), 48u);
  EXPECT_EQ(std::string(kSummarizerSystem).size(), 175u);
}

// Whole turns: the step loop's overflow retry and the next turn's history.
TEST(ContextWindow, OverflowRetryCompactsOnceAndGoesOn) {
  auto model = std::make_shared<ScriptedModel>();
  Options o;
  o.model = model;
  Harness h(std::move(o));
  std::string thread;
  model->AddText("first reply");
  h.RunTurn("first question", "", &thread);

  model->Add({{}, Overflow(), nullptr});        // step 1: the prompt is too long
  model->AddText("## Goal\nanswer questions");  // the summary
  model->AddText("second reply");               // step 2
  auto log = h.RunTurn("second question", "", &thread);
  Turn t = testing::FinalTurn(log);
  EXPECT_EQ(ToWire(t.status), "completed");
  std::vector<std::string> kinds;
  for (const auto& it : testing::CompletedItems(log)) kinds.push_back(ToWire(it.type) + ":" + ToWire(it.status));
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"user_message:completed", "compaction:completed", "agent_message:completed"}));
  auto reqs = model->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  ASSERT_EQ(reqs[3].size(), 1u);  // the compaction mark replaced the whole history
  EXPECT_TRUE(reqs[3][0].compacted);
  EXPECT_NE(reqs[3][0].text.find("> second question"), std::string::npos);

  // The next turn starts from the stored compaction mark; nothing older is sent again.
  model->AddText("third reply");
  h.RunTurn("third question", "", &thread);
  reqs = model->Requests();
  ASSERT_EQ(reqs.back().size(), 3u);
  EXPECT_TRUE(reqs.back()[0].compacted);
  EXPECT_EQ(reqs.back()[1].text, "second reply");
  EXPECT_EQ(reqs.back()[2].text, "third question");

  // A second overflow in the same turn ends it as a model error.
  model->Add({{}, Overflow(), nullptr});
  model->AddText("summary again");
  model->Add({{}, Overflow(), nullptr});
  Turn failed = testing::FinalTurn(h.RunTurn("fourth", "", &thread));
  EXPECT_EQ(ToWire(failed.status), "failed");
  EXPECT_EQ(failed.error, "model_error");
}

TEST(ContextWindow, ClearingLeavesTheStoredHistoryWhole) {
  WindowFile wf(128000);
  auto model = std::make_shared<ScriptedModel>();
  Options o;
  o.model = model;
  o.pricing = NewPricingSource(wf.path.string());
  auto big = std::make_shared<pelmora::testing::FakeTool>("big", "reads a big file");
  big->answer = [](const ToolCall&) { return base::Result<std::string>(std::string(2000, 'o')); };
  o.tools["big"] = big;
  Harness h(std::move(o));
  std::string thread;
  std::vector<Chunk> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(testing::CallChunk("c" + std::to_string(i), "big", Json::object()));
  model->Add({calls, nullptr, nullptr});
  model->AddText("read them all");
  h.RunTurn("read five files", "", &thread);

  wf.Write(4000);  // a smaller window from now on: clear at 2400 tokens
  model->AddText("ok");
  EXPECT_EQ(ToWire(testing::FinalTurn(h.RunTurn("and now?", "", &thread)).status), "completed");
  auto sent = model->Requests().back();
  std::vector<std::string> results;
  for (const auto& m : sent)
    if (m.role == "tool") results.push_back(m.text == kClearedOutput ? "cleared" : "full");
  EXPECT_EQ(results, (std::vector<std::string>{"cleared", "full", "full", "full", "full"}));
  auto stored = h.store->Messages(kLocalUserID, thread);
  ASSERT_TRUE(stored.ok());
  for (const auto& m : stored.value) {
    if (m.role == "tool") {
      EXPECT_EQ(m.text.size(), 2000u);
    }
  }
}

}  // namespace
}  // namespace pelmora::agent
