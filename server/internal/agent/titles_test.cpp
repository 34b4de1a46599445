/*
 * Tests the pure title, mode and system-text helpers against fixed inputs, then runs whole turns
 * through a Harness over a scripted model. Each whole-turn test queues the model's replies in the
 * order the turn and its title task will consume them. It then checks the thread's stored title,
 * the prompts and requests the model received, the tools it was offered, and the items the turn
 * completed. The tests pin exact texts and byte sizes, so editing any prompt, note or system line
 * means updating them here.
 */
#include "agent/titles.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "testing/fake_tool.h"
#include "testing/scripted_completer.h"

namespace pelmora::agent {
namespace {

using testing::Harness;
using testing::ScriptedCompleter;
using testing::ScriptedModel;

// Reads the stored title for the local user and assumes the lookup succeeded.
std::string TitleOf(Harness& h, const std::string& thread) { return h.store->Thread(kLocalUserID, thread).value.title; }

TEST(Titles, ProvisionalAndCleanedTitles) {
  // Each case pairs an input with the exact expected output; the input is streamed on failure.
  struct Case {
    std::string in, want;
  } provisional[] = {
      {"  fix   the\nlogin page  ", "fix the login page"},
      {"\t\u3000", ""},
      {std::string(40, 'a') + " b", std::string(30, 'a')},
      {"修复 登录页面的 bug", "修复 登录页面的 bug"},
  };
  // The cases cover collapsing mixed white space, input that is only a tab and an ideographic
  // space (giving ""), a long first word cut mid-word at 30 runes, and Chinese words kept
  // unchanged.
  for (const auto& c : provisional) EXPECT_EQ(provisionalTitle(c.in), c.want) << c.in;

  // Marks are stripped only at the ends, spaces only before stripping, and the result is clipped
  // to 40 runes. An answer of blanks and quotes cleans to "".
  Case cleaned[] = {
      {"\u300A登录页修复\u300B", "登录页修复"},
      {"\"# Title\"", " Title"},  // the blank uncovered by the second trim stays
      {"  **Fix login**\n", "Fix login"},
      {"\u201CQuoted\u201D", "Quoted"},
      {"'it''s'", "it''s"},
      {std::string(50, 'x'), std::string(40, 'x')},
      {" \"\" ", ""},
  };
  for (const auto& c : cleaned) EXPECT_EQ(cleanTitle(c.in), c.want) << c.in;
  // Pins the prompt's byte length, so a wording change shows up here.
  EXPECT_EQ(std::string(kTitlePrompt).size(), 238u);
}

// The model here is only given a chat reply, and the stored title is the provisional one with its
// white space collapsed.
TEST(Titles, ProvisionalTitleWithoutCompleter) {
  auto model = std::make_shared<ScriptedModel>();
  Options o;
  o.model = model;
  Harness h(std::move(o));
  std::string thread;
  model->AddText("ok");
  h.RunTurn("  fix   the\nlogin page  ", "", &thread);
  EXPECT_EQ(TitleOf(h, thread), "fix the login page");
}

TEST(Titles, ModelWrittenTitle) {
  auto model = std::make_shared<ScriptedCompleter>();
  Options o;
  o.model = model;
  Harness h(std::move(o));
  std::string thread;
  CallUsage u;
  u.cache_miss = 300;
  u.output = 7;
  // The title task consumes this completion and the turn consumes the text reply. The angle quotes
  // are stripped from the stored title.
  model->AddCompletion("\u300A登录页修复\u300B", u);
  model->AddText("done");
  // 2500 runes, so the prompt check below proves the clip to 2000.
  std::string text = std::string(2500, 'q');
  Turn t = testing::FinalTurn(h.RunTurn(text, "", &thread));
  EXPECT_EQ(TitleOf(h, thread), "登录页修复");
  auto prompts = model->Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], kTitlePrompt + std::string(2000, 'q'));
  // The title call is part of the first turn's usage.
  ASSERT_TRUE(t.usage);
  // Two calls: the turn's reply and the title completion.
  EXPECT_EQ(t.usage->model_calls, 2);
  // At least the title call's 300 cache-miss tokens are added to the turn's input.
  EXPECT_GE(t.usage->input_tokens, 300);
  EXPECT_EQ(t.usage->model, "deepseek-flash");

  // A later turn of the same thread gets no new title.
  model->AddText("again");
  h.RunTurn("second message", "", &thread);
  EXPECT_EQ(model->Prompts().size(), 1u);
  EXPECT_EQ(TitleOf(h, thread), "登录页修复");

  // A thread created with a title keeps it.
  auto named = h.agent->StartThread(kLocalUserID, "My title");
  std::string nid = named.value.id;
  model->AddText("ok");
  h.RunTurn("hello there", "", &nid);
  EXPECT_EQ(model->Prompts().size(), 1u);
  EXPECT_EQ(TitleOf(h, nid), "My title");
}

TEST(Titles, FailedOrEmptyTitleKeepsTheProvisionalOne) {
  std::vector<std::string> logs;
  std::mutex mu;
  // The title task logs from its own thread, so appends are guarded by the mutex.
  base::SetLogSink([&](const std::string& line) {
    std::lock_guard g(mu);
    logs.push_back(line);
  });
  auto model = std::make_shared<ScriptedCompleter>();
  Options o;
  o.model = model;
  Harness h(std::move(o));
  Completion failed;
  failed.err = base::WrapText(ErrModel, "model error: status 503");
  // The first thread's title call fails with an error. The second gets an answer of only blanks,
  // quotes, "#" and "*", which cleans to empty.
  model->AddCompletion(failed);
  model->AddCompletion(" \"#*\" ");
  std::string a, b;
  h.RunTurn("first thread", "", &a);
  h.RunTurn("second thread", "", &b);
  // The sink is reset before the locals it captures by reference go out of scope.
  base::SetLogSink({});
  EXPECT_EQ(TitleOf(h, a), "first thread");
  EXPECT_EQ(TitleOf(h, b), "second thread");
  int warned = 0;
  for (const auto& l : logs)
    if (l.find("level=WARN") != std::string::npos && l.find("agent title") != std::string::npos &&
        l.find("status 503") != std::string::npos)
      ++warned;
  // Exactly one warning: the empty cleaned title is skipped without logging.
  EXPECT_EQ(warned, 1);
}

// An image-only turn has empty text, so it gets neither a provisional title nor a title prompt.
TEST(Titles, ImageOnlyMessageGetsNoTitle) {
  auto model = std::make_shared<ScriptedCompleter>();
  Options o;
  o.model = model;
  Harness h(std::move(o));
  Attachment att;
  att.id = "img1";
  att.user_id = kLocalUserID;
  att.mime = "image/png";
  ASSERT_FALSE(h.store->PutBlob(att, "png bytes"));
  std::string thread = h.agent->StartThread(kLocalUserID, "").value.id;
  TurnInput in;
  in.images = {"img1"};
  model->AddText("a picture");
  auto turn = h.agent->StartTurn(kLocalUserID, thread, in);
  ASSERT_TRUE(turn.ok());
  h.Wait(turn.value.id);
  EXPECT_EQ(TitleOf(h, thread), "");
  EXPECT_TRUE(model->Prompts().empty());
}

TEST(Modes, NotesAndToolGate) {
  EXPECT_EQ(modeNote(""), "");
  EXPECT_EQ(modeNote("build"), "");
  std::string ask = modeNote("ask"), plan = modeNote("plan");
  EXPECT_EQ(ask,
            "\n\n<mode>ask</mode>\nAsk mode: read-only. Answer the question directly, reading files or running "
            "read-only commands only when needed. Do not modify files or run commands that change state.");
  EXPECT_EQ(ask.size(), 186u);
  EXPECT_EQ(plan,
            "\n\n<mode>plan</mode>\nPlan mode: read-only. Investigate the code as needed (read files, run only "
            "read-only commands), then reply with a concise step-by-step implementation plan: files to change, "
            "approach, risks, open questions. Do not modify files or run commands that change state. The user "
            "switches to build mode to execute.");
  EXPECT_EQ(plan.size(), 324u);
  // The empty word is valid and "build" is not. Build turns pass no mode word, as the last part of
  // ReadOnlyTurns does.
  for (const char* m : {"", "plan", "ask"}) EXPECT_TRUE(validMode(m)) << m;
  for (const char* m : {"Plan", "build", "ASK", " ask"}) EXPECT_FALSE(validMode(m)) << m;
  for (const char* t : {"read_file", "shell", "show_file"}) EXPECT_TRUE(readOnlyTool(t)) << t;
  for (const char* t : {"write_file", "edit_file", "preview", "memory", "spawn_agent"})
    EXPECT_FALSE(readOnlyTool(t)) << t;
}

// Five fake tools each answer "<name> ran". With sub-agents enabled, build mode offers 5 + 4 tool
// specs.
TEST(Modes, ReadOnlyTurns) {
  auto model = std::make_shared<ScriptedModel>();
  Options o;
  o.model = model;
  for (std::string n : {"edit_file", "read_file", "shell", "show_file", "write_file"}) {
    auto t = std::make_shared<pelmora::testing::FakeTool>(n, "");
    t->answer = [n](const ToolCall&) { return base::Result<std::string>(n + " ran"); };
    o.tools[n] = t;
  }
  o.sub_agents = true;
  Harness h(std::move(o));

  // Three scripted replies: a write_file call, a shell call, then text. This yields exactly three
  // model requests.
  model->AddCall("w", "write_file", Json::object());
  model->AddCall("s", "shell", Json::object());
  model->AddText("answer");
  auto log = h.RunTurn("what does main do?", "ask");
  auto reqs = model->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const auto& last = reqs[2];
  ASSERT_GE(last.size(), 5u);
  // In the last request, the refused write_file result sits three from the end and the shell
  // result is last.
  EXPECT_EQ(last[last.size() - 3].text, "write_file is not available in ask mode (read-only)");
  EXPECT_EQ(last[last.size() - 1].text, "shell ran");
  std::vector<std::string> offered;
  auto seen = model->SpecsSeen();
  for (const auto& s : seen[0]) offered.push_back(s.name);
  // Ask mode offers only the three read-only tools, and none of the sub-agent tools despite
  // sub_agents being set.
  EXPECT_EQ(offered, (std::vector<std::string>{"read_file", "shell", "show_file"}));  // no sub-agent tools either
  std::vector<std::string> items;
  for (const auto& it : testing::CompletedItems(log)) items.push_back(ToWire(it.type));
  // The refused write_file leaves no completed item; only the shell call appears as a command.
  EXPECT_EQ(items, (std::vector<std::string>{"user_message", "command", "agent_message"}));

  // Plan mode: the model sees the note, the user's item does not.
  model->AddText("1. do it");
  log = h.RunTurn("add a cache", "plan");
  auto sent = model->Requests().back();
  // The note is appended to the text the model receives, while the stored user item keeps the
  // original text.
  EXPECT_EQ(sent.back().text, "add a cache" + modeNote("plan"));
  auto user = testing::CompletedItems(log).at(0);
  EXPECT_EQ(ToWire(user.type), "user_message");
  EXPECT_EQ(user.text, "add a cache");

  // Build mode offers everything.
  model->AddText("built");
  h.RunTurn("build it");
  EXPECT_EQ(model->SpecsSeen().back().size(), 5u + 4u);
}

TEST(SystemPrompt, DefaultSystemText) {
  Time mondayEvening = *base::ParseRFC3339("2026-12-21T20:00:00Z");  // Tuesday 04:00 in Shanghai
  Thread lead;
  std::string text = DefaultSystemAt(lead, mondayEvening);
  auto lines = base::Split(text, "\n");
  // Eight fixed lines, the role line and the date line.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_FALSE(text.ends_with("\n"));
  std::vector<std::string> want = {
      "You are Pelmora, an AI agent made by Hastrel.",
      "Answer in the user's language; lead with the conclusion. Keep chat replies short (usually 2-6 sentences or a "
      "few bullets), with only what the request needs. No preamble, no recap of steps, no closing offers.",
      "After doing work, say in one or two lines what was done and what the user gets; let files and cards carry "
      "the detail rather than repeating it.",
      "When you write a document, plan, report or other long answer (roughly more than 300 words), put it in a "
      "Markdown file and present it with `show_file` when that tool is available, followed by a brief summary of "
      "its key points. HTML pages, images and other deliverables are likewise shown as files and are never pasted "
      "into the chat itself.",
      "Use Markdown sparingly: short paragraphs; lists or a table only when they truly help. Fenced code blocks "
      "with a language tag; LaTeX between $$ for math.",
      "Search the web for anything time-sensitive or uncertain, read the links the user sends you, and cite your "
      "sources inline in the form [title](url).",
      "Never claim to have run code, opened links or changed files unless a tool result shows it.",
      "Reason only as much as the step needs. Do not write out full answers or code in your reasoning; plan "
      "briefly, then act, and then check the results with your tools.",
      "For big work with independent parts, spawn sub-agents (`spawn_agent`) to run them in parallel, then "
      "`wait_agents` and merge their reports; do small tasks yourself.",
      "Current date: 2026-12-22 Tuesday (Asia/Shanghai).",
  };
  EXPECT_EQ(lines, want);
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 9; ++i) sizes.push_back(lines[i].size());
  // Byte sizes of the first nine lines, pinned so that any edit is noticed.
  EXPECT_EQ(sizes, (std::vector<size_t>{45, 207, 142, 338, 152, 146, 90, 163, 163}));

  Thread child;
  child.parent_id = "lead-id";
  child.agent_name = "reviewer";
  auto childLines = base::Split(DefaultSystemAt(child, mondayEvening), "\n");
  ASSERT_EQ(childLines.size(), 10u);
  EXPECT_EQ(childLines[8],
            "You are the sub-agent \"reviewer\" working for a lead agent. Do the assigned task completely. The lead "
            "only sees your final message, so end with a concise report of results, files and open issues.");
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9}) EXPECT_EQ(childLines[i], lines[i]);

  // The fixed +8 zone gives the same calendar date and keeps the zone's name in the line.
  EXPECT_EQ(shanghaiDate(mondayEvening, true), "2026-12-22 Tuesday");
  // 16:00 UTC is midnight in Shanghai, so one second earlier is still the previous local day.
  EXPECT_EQ(shanghaiDate(*base::ParseRFC3339("2026-12-21T15:59:59Z")), "2026-12-21 Monday");
  EXPECT_EQ(shanghaiDate(*base::ParseRFC3339("2026-12-21T16:00:00Z")), "2026-12-22 Tuesday");
  // The zone comes from the database: in the summer of 1988 Shanghai kept daylight time (+9).
  EXPECT_EQ(shanghaiDate(*base::ParseRFC3339("1988-06-30T15:30:00Z")), "1988-07-01 Friday");
  // At 15:30 UTC, the zone file's +9 gives 00:30 the next day, while the fixed +8 gives 23:30 the
  // same day. The check without fixedZone therefore needs the zone file at the fixed path.
  EXPECT_EQ(shanghaiDate(*base::ParseRFC3339("1988-06-30T15:30:00Z"), true), "1988-06-30 Thursday");
  // DefaultSystem uses the current time, so only the line's prefix is checked.
  EXPECT_TRUE(base::Split(DefaultSystem(lead), "\n")[9].starts_with("Current date: "));
}

}  // namespace
}  // namespace pelmora::agent
