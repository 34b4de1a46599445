// Whole turns in a local folder: a scripted model calls the workspace tools
// and the test looks at the turn's items, deltas, results and the disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/deepseek/deepseek.h"
#include "base/text.h"
#include "local/env.h"
#include "testing/eventually.h"
#include "testing/fake_chat.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/proc.h"
#include "testing/scripted_model.h"

namespace pelmora::local {
namespace {

using testing::Slurp;
using testing::Spit;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::Event;
using agent::Item;
using base::Json;

// One scripted tool call: the tool's name and the JSON arguments the model sends with it.
struct Call {
  std::string name;
  Json args;
};

// Everything one turn produced, as gathered by LocalTurns::turn: the full event log, plus the tool
// items and tool results picked out of it in call order.
struct TurnOut {
  std::vector<Event> log;
  std::vector<Item> items;           // completed tool items, in order
  std::vector<std::string> results;  // tool results the model saw, in order
  // The output deltas of the item with that index.
  std::vector<std::string> deltas(size_t i) const {
    std::vector<std::string> out;
    // Deltas are matched by the item's id and the output field, so deltas of other fields or other
    // items are left out; items.at throws if i is past the tool items.
    for (const auto& e : log)
      if (ToWire(e.type) == "item.delta" && e.field == "output" && e.item_id == items.at(i).id) out.push_back(e.delta);
    return out;
  }
};

// Fixture that gives each test a fresh workspace folder and a second folder beside it, with the
// workspace tools registered over a scripted model; tests queue calls through turn or one and then
// read back what the turn did.
class LocalTurns : public ::testing::Test {
 protected:
  // root is the workspace the tools work in; outside is a sibling folder the tools must never
  // reach, and it is the target of the escape attempts.
  std::string root, outside;
  // The harness gets this model through Options, so calls queued here after SetUp are what the
  // next turn plays.
  std::shared_ptr<testing::ScriptedModel> model = std::make_shared<testing::ScriptedModel>();
  std::unique_ptr<testing::Harness> h;

  void SetUp() override {
    root = mkd("pelmora-ws");
    outside = mkd("pelmora-outside");
    agent::Options o;
    o.model = model;
    // Every thread resolves to the same root folder, which the tools present to the model as
    // /workspace, as the tests' absolute /workspace paths show.
    RegisterTools(o.tools, [this](const agent::Thread&) -> base::Result<std::string> { return root; });
    h = std::make_unique<testing::Harness>(o);
  }
  // Turn tasks finish a little after their last event; let them end before the engine goes.
  void drain() {
    // Waits up to ten seconds, and is skipped when SetUp stopped before the harness was built.
    if (h) h->agent->Wait(std::chrono::seconds(10));
  }
  void TearDown() override {
    // Drain first so no tool is still touching the folders when they are removed; remove_all
    // errors are ignored through ec.
    drain();
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(outside, ec);
  }
  static std::string mkd(const char* tag) {
    // mkdtemp fills in the six X characters in place and creates the directory, so the buffer must
    // be writable, which data() gives on a non-const std::string.
    std::string t = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    return mkdtemp(t.data());
  }

  // One turn whose model makes the calls one step after another, then answers.
  TurnOut turn(const std::vector<Call>& calls) {
    // Calls get ids c0, c1, ... and play one per model step; the trailing text step ends the turn,
    // so N calls make N+1 model requests.
    for (size_t i = 0; i < calls.size(); ++i) model->AddCall("c" + std::to_string(i), calls[i].name, calls[i].args);
    model->AddText("done");
    TurnOut t;
    t.log = h->RunTurn("go");
    // Only tool items are kept; the user's message, the model's answer and any reasoning are
    // dropped, so items[i] lines up with calls[i].
    for (auto& it : testing::CompletedItems(t.log))
      if (ToWire(it.type) != "user_message" && ToWire(it.type) != "agent_message" && ToWire(it.type) != "reasoning")
        t.items.push_back(it);
    // The last request carries the whole conversation, so its tool messages are every result the
    // model saw, in call order; with no requests, results stays empty.
    auto reqs = model->Requests();
    if (!reqs.empty())
      for (auto& m : reqs.back())
        if (m.role == "tool") t.results.push_back(m.text);
    return t;
  }
  // Shorthand for a turn with a single call.
  TurnOut one(const std::string& name, Json args) { return turn({{name, std::move(args)}}); }
};

// Creates, reads through the /workspace prefix, edits once and overwrites the same file, checking
// both the model's text and the items' diffs.
TEST_F(LocalTurns, WriteReadEditWithDiffs) {
  auto t = turn({
      {"write_file", {{"path", "src/notes.txt"}, {"content", "one\ntwo\nthree\n"}}},
      {"read_file", {{"path", "/workspace/src/notes.txt"}}},
      {"edit_file", {{"path", "src/notes.txt"}, {"old_string", "two"}, {"new_string", "TWO"}}},
      {"write_file", {{"path", "src/notes.txt"}, {"content", "fresh"}}},
  });
  ASSERT_EQ(t.results.size(), 4u);
  // The content ends in a newline, so the result counts 4 lines (the empty one after three), while
  // the add diff lists only the 3 real lines.
  EXPECT_EQ(t.results[0], "created src/notes.txt (4 lines)");
  // Each line number is right-aligned in six columns and followed by a tab; the empty fourth line
  // still appears.
  EXPECT_EQ(t.results[1], "     1\tone\n     2\ttwo\n     3\tthree\n     4\t\n");
  EXPECT_EQ(t.results[2], "edited src/notes.txt (1 replacement(s))");
  EXPECT_EQ(t.results[3], "updated src/notes.txt (1 lines)");
  ASSERT_EQ(t.items.size(), 4u);
  EXPECT_EQ(ToWire(t.items[0].type), "file_change");
  ASSERT_EQ(t.items[0].changes.size(), 1u);
  EXPECT_EQ(t.items[0].changes[0].path, "src/notes.txt");
  EXPECT_EQ(t.items[0].changes[0].kind, "add");
  EXPECT_EQ(t.items[0].changes[0].diff,
            "--- a/src/notes.txt\n+++ b/src/notes.txt\n@@ -0,0 +1,3 @@\n+one\n+two\n+three\n");
  // A read reaches the user as a cat command run from /workspace, not as a file change.
  EXPECT_EQ(ToWire(t.items[1].type), "command");
  EXPECT_EQ(t.items[1].command, "cat /workspace/src/notes.txt");
  EXPECT_EQ(t.items[1].cwd, "/workspace");
  EXPECT_EQ(t.items[1].exit_code, 0);
  EXPECT_EQ(t.items[2].changes[0].kind, "update");
  EXPECT_EQ(t.items[2].changes[0].diff,
            "--- a/src/notes.txt\n+++ b/src/notes.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n");
  EXPECT_EQ(t.items[3].changes[0].kind, "update");
  // The last write replaced the whole file, so only its content remains on disk.
  EXPECT_EQ(Slurp(root + "/src/notes.txt"), "fresh");
}

// Builds a 1000-line file with no final newline, then reads windows at its edges and past its end,
// plus a file that is not text and one that does not exist.
TEST_F(LocalTurns, ReadOffsetsAndTheMoreLinesNote) {
  std::string text;
  for (int i = 1; i <= 1000; ++i) text += "line " + std::to_string(i) + (i < 1000 ? "\n" : "");
  Spit(root + "/long.txt", text);
  Spit(root + "/bin.dat", std::string("\x00\xff\xfe", 3));
  auto t = turn({
      {"read_file", {{"path", "long.txt"}, {"offset", 0}, {"limit", 0}}},
      {"read_file", {{"path", "long.txt"}, {"offset", 999}, {"limit", 5}}},
      {"read_file", {{"path", "long.txt"}, {"offset", 10}, {"limit", 2}}},
      {"read_file", {{"path", "long.txt"}, {"offset", 1001}}},
      {"read_file", {{"path", "bin.dat"}}},
      {"read_file", {{"path", "missing.txt"}}},
  });
  ASSERT_EQ(t.results.size(), 6u);
  EXPECT_EQ(t.results[0].rfind("     1\tline 1\n", 0), 0u);
  EXPECT_NE(t.results[0].find("   800\tline 800\n... 200 more lines (use offset=801)\n"), std::string::npos);
  // A window reaching past the end gives only the lines that exist, with no more-lines note.
  EXPECT_EQ(t.results[1], "   999\tline 999\n  1000\tline 1000\n");
  EXPECT_EQ(t.results[2], "    10\tline 10\n    11\tline 11\n... 989 more lines (use offset=12)\n");
  // Offset 1001 is one past the last line and reads as an empty file, not as an error.
  EXPECT_EQ(t.results[3], "(empty file)");
  EXPECT_EQ(t.results[4], "error: binary file; inspect it with shell instead");
  EXPECT_EQ(t.results[5], "error: file not found: missing.txt");
}

// Each case starts from the same file, so a failed edit can be checked for leaving the disk
// untouched.
TEST_F(LocalTurns, EditMatchRules) {
  struct Case {
    const char* name;
    Json args;
    std::string result, after;
  } cases[] = {
      {"unique", {{"old_string", "beta"}, {"new_string", "B"}}, "edited f.txt (1 replacement(s))", "aa aa B"},
      {"ambiguous",
       {{"old_string", "aa"}, {"new_string", "x"}},
       "error: old_string matches 2 times; add surrounding lines to make it unique or set replace_all",
       "aa aa beta"},
      {"replace all",
       {{"old_string", "aa"}, {"new_string", "x"}, {"replace_all", true}},
       "edited f.txt (2 replacement(s))",
       "x x beta"},
      {"not found",
       {{"old_string", "gamma"}, {"new_string", "x"}},
       "error: old_string not found; read_file and copy the exact text, including whitespace",
       "aa aa beta"},
      {"empty old",
       {{"old_string", ""}, {"new_string", "x"}},
       "invalid arguments: path and old_string are required",
       "aa aa beta"},
  };
  for (auto& c : cases) {
    // The file is rewritten before every case, since the successful cases change it.
    Spit(root + "/f.txt", "aa aa beta");
    Json args = c.args;
    // path is added here so the cases only list the match arguments.
    args["path"] = "f.txt";
    auto t = one("edit_file", args);
    ASSERT_EQ(t.results.size(), 1u) << c.name;
    EXPECT_EQ(t.results[0], c.result) << c.name;
    EXPECT_EQ(Slurp(root + "/f.txt"), c.after) << c.name;
    // Only results that start with error: are checked for a failed item; the invalid-arguments
    // case is not.
    if (c.result.starts_with("error:")) {
      ASSERT_EQ(t.items.size(), 1u) << c.name;
      EXPECT_EQ(ToWire(t.items[0].status), "failed") << c.name;
    }
  }
  Spit(root + "/four.txt", "aaaa");
  // Matches do not overlap: aaaa holds aa at 0 and at 2, so two replacements give bb.
  auto t = one("edit_file", {{"path", "four.txt"}, {"old_string", "aa"}, {"new_string", "b"}, {"replace_all", true}});
  EXPECT_EQ(t.results[0], "edited four.txt (2 replacement(s))");
  EXPECT_EQ(Slurp(root + "/four.txt"), "bb");
}

TEST_F(LocalTurns, FilesOverTheReadLimitAreNeverWrittenBackCut) {
  std::string big;
  while (big.size() < 4300000) big += "0123456789abcdef\n";
  Spit(root + "/big.txt", big);
  auto t = turn({
      {"edit_file", {{"path", "big.txt"}, {"old_string", "0123"}, {"new_string", "x"}, {"replace_all", true}}},
      {"read_file", {{"path", "big.txt"}, {"offset", 247000}}},
  });
  ASSERT_EQ(t.results.size(), 2u);
  // The edit is refused outright instead of rewriting the file from the part that was read, so the
  // disk still holds every byte.
  EXPECT_EQ(t.results[0].rfind("error: big.txt is larger than 4194304 bytes", 0), 0u) << t.results[0];
  EXPECT_EQ(Slurp(root + "/big.txt"), big);
  // 4194304 / 17 is about 246724 lines read, so offset 247000 lies past the part read but still
  // inside the file's 252942 lines.
  EXPECT_NE(t.results[1].find("[file cut: it is larger than 4194304 bytes"), std::string::npos) << t.results[1];
  // The offset lies beyond the part read, not beyond the file's end.
  EXPECT_EQ(t.results[1].rfind("(offset 247000 is past the part that was read, which ends at line ", 0), 0u)
      << t.results[1];
}

// Three shell calls: one that prints, pauses, prints bytes that are not valid UTF-8 and exits 3;
// one with no output; and one in a missing subfolder.
TEST_F(LocalTurns, ShellStreamsOutputWithExitCodes) {
  auto t = turn({
      {"shell", {{"command", "echo first; sleep 0.3; printf 'bad \\377\\376 bytes\\n'; exit 3"}}},
      {"shell", {{"command", "true"}}},
      {"shell", {{"command", "pwd"}, {"workdir", "sub"}}},
  });
  ASSERT_EQ(t.results.size(), 3u);
  // The model's result is the output, a blank line and the exit marker; the two invalid bytes come
  // through as a single ?.
  EXPECT_EQ(t.results[0], "first\nbad ? bytes\n\n[exit code 3]");
  EXPECT_EQ(ToWire(t.items[0].type), "command");
  EXPECT_EQ(t.items[0].cwd, "/workspace");
  EXPECT_EQ(t.items[0].exit_code, 3);
  // The item's output holds the same text without the exit marker.
  EXPECT_EQ(t.items[0].output, "first\nbad ? bytes\n");
  auto d = t.deltas(0);
  EXPECT_GE(d.size(), 2u);  // streamed while running, not at the end
  // The first delta holds only what came before the sleep, so output was sent while the command
  // ran.
  EXPECT_EQ(d.at(0), "first\n");
  // A command that prints nothing still gets a placeholder line before its exit code.
  EXPECT_EQ(t.results[1], "(no output)\n[exit code 0]");
  // sub does not exist in the workspace, so the call fails; the item keeps the workdir as given,
  // not as a /workspace path.
  EXPECT_EQ(t.results[2].rfind("error: working directory sub", 0), 0u) << t.results[2];
  EXPECT_EQ(t.items[2].cwd, "sub");
}

TEST_F(LocalTurns, ShellTimeoutMarker) {
  // timeout_seconds 1 cuts the 30-second sleep.
  auto t = one("shell", {{"command", "echo waiting; sleep 30"}, {"timeout_seconds", 1}});
  ASSERT_EQ(t.results.size(), 1u);
  // A timed-out command reports exit code 124 and keeps the output it made before the limit; its
  // item still counts as completed, not failed.
  EXPECT_EQ(t.results[0], "waiting\n\n[timed out after 1s]\n[exit code 124]");
  EXPECT_EQ(t.items[0].exit_code, 124);
  EXPECT_EQ(ToWire(t.items[0].status), "completed");
}

TEST_F(LocalTurns, BackgroundJobOutlivesTheTurnUntilStopJobs) {
  // A background command returns at once with its pid and log path; the job keeps running after
  // the turn until StopJobs ends it.
  auto t = one("shell", {{"command", "while true; do echo tick; sleep 0.1; done"}, {"background", true}});
  ASSERT_EQ(t.results.size(), 1u);
  int pid = 0;
  char log[4096] = {0};
  // %4095s leaves room for the terminating NUL in the 4096-byte buffer.
  ASSERT_EQ(std::sscanf(t.results[0].c_str(), "started in background (pid %d)\nlog: %4095s", &pid, log), 2)
      << t.results[0];
  // Starting the job counts as success for the model, with exit code 0.
  EXPECT_NE(t.results[0].find("\n[exit code 0]"), std::string::npos);
  EXPECT_EQ(ToWire(testing::FinalTurn(t.log).status), "completed");
  // The turn is over; the job still writes to its log.
  size_t before = Slurp(log).size();
  // The log growing after the turn is over shows the job still runs.
  EXPECT_TRUE(testing::Eventually([&] { return Slurp(log).size() > before; }));
  // Signal 0 only checks that the process exists; a return of 0 means it is alive.
  EXPECT_EQ(kill(pid, 0), 0);
  StopJobs();
  // After StopJobs, kill(pid, 0) fails once the process is gone; Eventually retries until then.
  EXPECT_TRUE(testing::Eventually([&] { return kill(pid, 0) != 0; }));
  // TearDown only removes root and outside, so the job's log file is removed here.
  std::remove(log);
}

// Each case tries to leave the folder through .., an absolute path, a linked folder, a dangling
// link or a shell workdir, and must fail with outside_folder.
TEST_F(LocalTurns, PathsOutsideTheFolderAreRefused) {
  // escape is a link inside root to the outside folder; dangling points at a file in outside that
  // does not exist yet.
  fs::create_directory_symlink(outside, root + "/escape");
  fs::create_symlink(outside + "/planted.txt", root + "/dangling");
  Spit(outside + "/secret.txt", "secret");
  struct Case {
    const char* name;
    Call call;
  } cases[] = {
      {"dotdot write", {"write_file", {{"path", "../evil.txt"}, {"content", "x"}}}},
      {"absolute write", {"write_file", {{"path", outside + "/evil.txt"}, {"content", "x"}}}},
      {"link write", {"write_file", {{"path", "escape/evil.txt"}, {"content", "x"}}}},
      {"dangling link write", {"write_file", {{"path", "dangling"}, {"content", "x"}}}},
      {"link read", {"read_file", {{"path", "escape/secret.txt"}}}},
      {"dotdot edit",
       {"edit_file",
        {{"path", "/workspace/../" + fs::path(outside).filename().string() + "/secret.txt"},
         {"old_string", "secret"},
         {"new_string", "x"}}}},
      {"link cwd", {"shell", {{"command", "echo hi > evil.txt"}, {"workdir", "escape"}}}},
      {"dotdot cwd", {"shell", {{"command", "echo hi > evil.txt"}, {"workdir", ".."}}}},
      {"show through link", {"show_file", {{"path", "escape/secret.txt"}}}},
  };
  // Each case runs in its own turn, so one refusal cannot hide another.
  for (auto& c : cases) {
    auto t = turn({c.call});
    ASSERT_EQ(t.results.size(), 1u) << c.name;
    EXPECT_NE(t.results[0].find("outside_folder"), std::string::npos) << c.name << ": " << t.results[0];
    ASSERT_EQ(t.items.size(), 1u) << c.name;
    EXPECT_EQ(ToWire(t.items[0].status), "failed") << c.name;
  }
  // Nothing was written in outside, next to root or through the dangling link, and the secret file
  // is unchanged.
  EXPECT_FALSE(fs::exists(outside + "/evil.txt"));
  EXPECT_FALSE(fs::exists(fs::path(root).parent_path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(outside + "/planted.txt"));
  EXPECT_EQ(Slurp(outside + "/secret.txt"), "secret");
}

// Shows a file by /workspace path, prepares a card for a file not yet written, and checks the
// directory, missing-file, port and size limits.
TEST_F(LocalTurns, ShowFileAndPreview) {
  fs::create_directory(root + "/site");
  Spit(root + "/site/index.html", "<p>hi</p>");
  Spit(root + "/limit.mp4", "");
  // resize_file makes the file exactly 4194304 bytes long; over.mp4 below is one byte more.
  fs::resize_file(root + "/limit.mp4", 4194304);
  Spit(root + "/over.mp4", "");
  fs::resize_file(root + "/over.mp4", 4194305);
  auto t = turn({
      {"show_file", {{"path", "/workspace/site/index.html"}}},
      {"show_file", {{"path", "./README.MD"}, {"prepare", true}}},
      {"show_file", {{"path", "site"}}},
      {"show_file", {{"path", "nothing.png"}}},
      {"preview", {{"port", 1023}}},
      {"show_file", {{"path", "limit.mp4"}}},
      {"show_file", {{"path", "over.mp4"}}},
  });
  ASSERT_EQ(t.results.size(), 7u);
  // At exactly 4194304 bytes the file is still shown; one byte more is refused with the sizes
  // named.
  EXPECT_EQ(t.results[5], "Shown limit.mp4 (video). The user sees it as a card; do not repeat its contents.");
  EXPECT_EQ(t.results[6],
            "error: over.mp4 is 4194305 bytes; artifacts are limited to 4194304 bytes, compress or shrink it");
  // The /workspace prefix is stripped, so the item's path is relative to root and its title is the
  // base name.
  EXPECT_EQ(t.results[0], "Shown site/index.html (html). The user sees it as a card; do not repeat its contents.");
  EXPECT_EQ(ToWire(t.items[0].type), "artifact");
  EXPECT_EQ(t.items[0].kind, "html");
  EXPECT_EQ(t.items[0].path, "site/index.html");
  EXPECT_EQ(t.items[0].title, "index.html");
  // prepare shows a loading card for a file that does not exist yet; the ./ prefix is dropped, and
  // the upper-case .MD still gives markdown.
  EXPECT_EQ(t.results[1], "Loading card shown. Write README.MD, then call show_file with the same path.");
  EXPECT_EQ(t.items[1].kind, "markdown");
  EXPECT_EQ(t.items[1].action, "prepare");
  EXPECT_EQ(t.results[2], "error: site is a directory");
  EXPECT_EQ(t.results[3], "error: nothing.png does not exist; write it first");
  // Ports under 1024 are rejected as invalid arguments.
  EXPECT_EQ(t.results[4], "invalid arguments: port must be between 1024 and 65535");
}

TEST_F(LocalTurns, ShowFileFindsAFileBeyondTheListingCap) {
  fs::create_directory(root + "/many");
  // 2500 files named f10000 to f12499 all sort before zz.html; it must still be found, and a
  // missing neighbour must still be reported missing.
  for (int i = 0; i < 2500; ++i) Spit(root + "/many/f" + std::to_string(10000 + i) + ".txt", "x");
  Spit(root + "/many/zz.html", "<p>late in the listing</p>");
  auto t = turn({
      {"show_file", {{"path", "many/zz.html"}}},
      {"show_file", {{"path", "many/zz-missing.html"}}},
  });
  ASSERT_EQ(t.results.size(), 2u);
  EXPECT_EQ(t.results[0], "Shown many/zz.html (html). The user sees it as a card; do not repeat its contents.");
  EXPECT_EQ(t.results[1], "error: many/zz-missing.html does not exist; write it first");
}

TEST_F(LocalTurns, HugeReadWindowsAreClamped) {
  Spit(root + "/three.txt", "a\nb\nc");
  // INT64_MAX offsets and limits must be clamped, since offset plus limit would overflow.
  const int64_t big = INT64_MAX;
  auto t = turn({
      {"read_file", {{"path", "three.txt"}, {"offset", 2}, {"limit", big}}},
      {"read_file", {{"path", "three.txt"}, {"offset", big}, {"limit", big}}},
      {"read_file", {{"path", "three.txt"}, {"offset", big - 1}, {"limit", 2}}},
  });
  ASSERT_EQ(t.results.size(), 3u);
  EXPECT_EQ(t.results[0], "     2\tb\n     3\tc\n");
  EXPECT_EQ(t.results[1], "(empty file)");
  // big - 1 plus 2 would pass INT64_MAX; either way the window lies past the file's three lines.
  EXPECT_EQ(t.results[2], "(empty file)");
}

// Paths with a NUL in the middle must be refused whole; cut at the NUL they would name a.txt, or
// inlink, whose target lies outside.
TEST_F(LocalTurns, PathsWithANulByteAreRefused) {
  Spit(root + "/a.txt", "keep");
  fs::create_symlink(outside + "/target.txt", root + "/inlink");
  // The lengths are given so the strings keep the NUL and the bytes after it.
  std::string nul("a.txt\0zzz", 9), viaLink("inlink\0x", 8);
  auto t = turn({
      {"write_file", {{"path", nul}, {"content", "overwritten"}}},
      {"write_file", {{"path", viaLink}, {"content", "through the link"}}},
      {"read_file", {{"path", nul}}},
      {"edit_file", {{"path", nul}, {"old_string", "keep"}, {"new_string", "x"}}},
  });
  ASSERT_EQ(t.results.size(), 4u);
  for (const auto& r : t.results) EXPECT_EQ(r, "error: invalid path: it contains a NUL byte");
  EXPECT_EQ(Slurp(root + "/a.txt"), "keep");
  // Nothing was written through inlink into the outside folder.
  EXPECT_FALSE(fs::exists(outside + "/target.txt"));
}

TEST_F(LocalTurns, LargeDiffsAndEndlessOutputAreBounded) {
  // A 10-byte write over a file larger than the read limit, and a write whose
  // diff passes 524,288 bytes: both keep the headers and one marker line.
  std::string big;
  while (big.size() < 5000000) big += "0123456789abcdef\n";
  Spit(root + "/big.txt", big);
  std::string wide;
  // About 700 KB of lines; replacing them all with one short line gives a diff well past 524,288
  // bytes.
  for (int i = 0; i < 40000; ++i) wide += "line number " + std::to_string(i) + "\n";
  Spit(root + "/wide.txt", wide);
  // 100 MB of output: the item keeps the first and last 512 KiB, deltas stop
  // at the cap, and the model's result is the usual truncation.
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak resident size
  auto t = turn({
      {"write_file", {{"path", "big.txt"}, {"content", "0123456789"}}},
      {"write_file", {{"path", "wide.txt"}, {"content", "short now"}}},
      {"shell", {{"command", "yes | head -c 100000000; echo; echo end"}}},
  });
  ASSERT_EQ(t.results.size(), 3u);
  EXPECT_EQ(Slurp(root + "/big.txt"), "0123456789");
  // Both diffs keep only their two header lines and the marker.
  EXPECT_EQ(t.items[0].changes.at(0).diff, "--- a/big.txt\n+++ b/big.txt\n\\ diff too large to keep\n");
  EXPECT_EQ(t.items[1].changes.at(0).diff, "--- a/wide.txt\n+++ b/wide.txt\n\\ diff too large to keep\n");
  const Item& cmd = t.items[2];
  // kKeep is the 512 KiB the item keeps at each end of the output.
  const size_t kKeep = 512 * 1024;
  std::string head, tailText = "y\n";
  // 262144 copies of y\n make the first 524288 bytes, the start the item must keep.
  for (size_t i = 0; i < kKeep / 2; ++i) head += "y\n";
  EXPECT_EQ(cmd.output.substr(0, kKeep), head);
  // The output is 100000000 bytes of y\n, then a newline and end\n, 100000005 bytes in all;
  // 100000005 - 2 * 524288 = 98951429 bytes are dropped from the middle.
  EXPECT_NE(cmd.output.find("\n[" + std::to_string(100000000 + 5 - 2 * kKeep) + " bytes of output not kept]\n"),
            std::string::npos);
  EXPECT_TRUE(cmd.output.ends_with("y\ny\n\nend\n"));
  // The two kept ends plus the marker line stay under 2 * kKeep + 100 bytes.
  EXPECT_LT(cmd.output.size(), 2 * kKeep + 100);
  size_t streamed = 0;
  for (const auto& d : t.deltas(2)) streamed += d.size();
  // Deltas stop once 524288 bytes have been streamed, exactly one kKeep.
  EXPECT_EQ(streamed, kKeep);
  std::string want;
  // The model's result keeps 8000 characters at each end: 4000 copies of y\n, then the omitted
  // count 100000005 - 16000 = 99984005.
  for (int i = 0; i < 4000; ++i) want += "y\n";
  want += "\n...[" + std::to_string(100000005 - 16000) + " characters omitted]...\n";
  std::string end;
  for (int i = 0; i < 3997; ++i) end += "y\n";
  // 3997 copies are 7994 characters; dropping the first leaves 7993 that start with a newline, and
  // the closing y\n\nend\n brings it to 8000, the last 8000 characters of the output.
  end = end.substr(1) + "y\n\nend\n";
  EXPECT_EQ(t.results[2].substr(0, want.size()), want);
  EXPECT_EQ(t.results[2], want + end + "\n[exit code 0]");
  // VmHWM is the peak resident size in KB since the clear_refs reset above; the bound covers all
  // three calls of the turn.
  long peakKB = testing::SelfStatus("VmHWM");
  EXPECT_LT(peakKB, 200 * 1024) << "peak resident size in KB";
}

TEST_F(LocalTurns, PreviewProbesThePortOnThisComputer) {
  // One call probes a live server that answers 404, the other a port nothing listens on.
  testing::HttpServer web;
  web.HandleAll([](const testing::ServerRequest&, testing::ResponseWriter& w) { w.Send(404, "nope", "text/plain"); });
  // A server is started and closed inside the scope only to take its port number, which then has
  // no listener.
  int freePort;
  {
    testing::HttpServer gone;
    freePort = gone.Port();
  }
  auto t = turn({{"preview", {{"port", web.Port()}}}, {"preview", {{"port", freePort}, {"title", "App"}}}});
  ASSERT_EQ(t.results.size(), 2u);
  std::string up = "http://localhost:" + std::to_string(web.Port());
  // Any HTTP answer, even a 404, counts as the server being up and opens the preview.
  EXPECT_EQ(t.results[0], up + "\nHTTP 404 from the server. The user now sees this page in the preview panel.");
  EXPECT_EQ(t.items[0].url, up);
  // With no title given, the item is named after the port.
  EXPECT_EQ(t.items[0].title, "Preview :" + std::to_string(web.Port()));
  // A port with no answer still gives the URL, with a warning instead of an error.
  EXPECT_EQ(t.results[1], "http://localhost:" + std::to_string(freePort) + "\nWARNING: nothing answers on port " +
                              std::to_string(freePort) + " yet. Check the server log, then call preview again.");
}

TEST_F(LocalTurns, ShellDescribesThisPlatform) {
  // Builds a separate tool set only to read the shell tool's spec; the folder resolver is not used
  // by the checks.
  agent::Tools tools;
  RegisterTools(tools, [](const agent::Thread&) -> base::Result<std::string> { return std::string("/"); });
  auto spec = tools.at("shell")->Spec();
  EXPECT_EQ(spec.description,
            "Run a bash command in your workspace and return its combined stdout/stderr and exit code.");
  EXPECT_EQ(spec.description.find("PowerShell"), std::string::npos);
  EXPECT_EQ(ShellNote().find("PowerShell"), std::string::npos);
  EXPECT_NE(ShellNote().find("bash"), std::string::npos);
}

// The same tools behind the real chat client: a fake chat-completions service
// streams the calls (arguments split over several deltas), and the results go
// back to it as tool messages.
TEST(ChatTurns, WorkspaceToolsThroughTheChatClient) {
  // Own temporary folder, since this test does not use the LocalTurns fixture.
  std::string t = (fs::temp_directory_path() / "pelmora-chat-ws-XXXXXX").string();
  std::string root = mkdtemp(t.data());
  testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  deepseek::Config cfg;
  cfg.base_url = chat.URL();
  cfg.api_key = "sk-test";
  agent::Options o;
  o.model = deepseek::New(cfg);
  // Captured by reference; root outlives the harness, which is reset before root is removed.
  RegisterTools(o.tools, [&](const agent::Thread&) -> base::Result<std::string> { return root; });
  auto h = std::make_unique<testing::Harness>(o);

  using testing::ChatScript;
  // The write arrives as two deltas of call index 0: the first names the call, and the second,
  // with an empty id and name, continues its arguments.
  chat.Push(ChatScript()
                .CallDelta(0, "w1", "write_file", "{\"path\":\"src/app.txt\",")
                .CallDelta(0, "", "", "\"content\":\"one\\nbeta\\nbeta\\n\"}"));
  std::vector<std::pair<std::string, Json>> calls = {
      {"read_file", {{"path", "src/app.txt"}, {"offset", 2}, {"limit", 1}}},
      {"edit_file", {{"path", "src/app.txt"}, {"old_string", "beta"}, {"new_string", "B"}}},
      {"edit_file", {{"path", "src/app.txt"}, {"old_string", "one"}, {"new_string", "ONE"}}},
      {"edit_file", {{"path", "src/app.txt"}, {"old_string", "gamma"}, {"new_string", "G"}}},
      {"edit_file", {{"path", "src/app.txt"}, {"old_string", "beta"}, {"new_string", "B"}, {"replace_all", true}}},
      {"shell", {{"command", "echo start; sleep 0.3; printf 'x\\377y\\n'; exit 4"}}},
      {"shell", {{"command", "echo wait; sleep 30"}, {"timeout_seconds", 1}}},
      {"shell", {{"command", "exec sleep 60"}, {"background", true}}},
      {"show_file", {{"path", "/workspace/src/app.txt"}}},
      {"read_file", {{"path", "../outside.txt"}}},
  };
  // Each later call comes in its own response, so the model makes one call per step; the final
  // text ends the turn.
  for (size_t i = 0; i < calls.size(); ++i)
    chat.Push(ChatScript().Call(0, "c" + std::to_string(i), calls[i].first, calls[i].second));
  chat.Push(ChatScript().Text("All done."));
  auto log = h->RunTurn("work on the app");
  EXPECT_EQ(ToWire(testing::FinalTurn(log).status), "completed");

  // What the model got back, in call order.
  auto reqs = chat.Requests();
  std::vector<std::string> results;
  // Each streamed request resends the conversation, so results is cleared each time and keeps the
  // tool messages of the last one.
  for (const auto& r : reqs)
    if (r.streamed) {
      results.clear();
      for (const auto& m : r.json["messages"])
        if (m["role"] == "tool") results.push_back(m["content"]);
    }
  // 11 results: the streamed write plus the ten listed calls.
  ASSERT_EQ(results.size(), 11u);
  EXPECT_EQ(results[0], "created src/app.txt (4 lines)");
  EXPECT_EQ(results[1], "     2\tbeta\n... 2 more lines (use offset=3)\n");
  EXPECT_EQ(results[2],
            "error: old_string matches 2 times; add surrounding lines to make it unique or set replace_all");
  // After the ambiguous edit fails, one becomes ONE; gamma is then not found, and replace_all
  // turns both betas into B, leaving ONE, B, B.
  EXPECT_EQ(results[3], "edited src/app.txt (1 replacement(s))");
  EXPECT_EQ(results[4], "error: old_string not found; read_file and copy the exact text, including whitespace");
  EXPECT_EQ(results[5], "edited src/app.txt (2 replacement(s))");
  EXPECT_EQ(results[6], "start\nx?y\n\n[exit code 4]");
  EXPECT_EQ(results[7], "wait\n\n[timed out after 1s]\n[exit code 124]");
  int pid = 0;
  ASSERT_EQ(std::sscanf(results[8].c_str(), "started in background (pid %d)", &pid), 1) << results[8];
  EXPECT_EQ(results[9], "Shown src/app.txt (code). The user sees it as a card; do not repeat its contents.");
  // Through the chat client an outside path gives just the outside_folder error.
  EXPECT_EQ(results[10], "error: outside_folder");
  EXPECT_EQ(Slurp(root + "/src/app.txt"), "ONE\nB\nB\n");

  // The items the user sees: diffs on file changes, output streamed as deltas, the artifact.
  std::vector<Item> items;
  // Only the kinds shown to the user as tool cards are kept, so items line up with results.
  for (auto& it : testing::CompletedItems(log))
    if (ToWire(it.type) == "file_change" || ToWire(it.type) == "command" || ToWire(it.type) == "artifact")
      items.push_back(it);
  ASSERT_EQ(items.size(), 11u);
  EXPECT_EQ(items[0].changes.at(0).kind, "add");
  EXPECT_EQ(items[0].changes.at(0).diff, "--- a/src/app.txt\n+++ b/src/app.txt\n@@ -0,0 +1,3 @@\n+one\n+beta\n+beta\n");
  // items[2] is the ambiguous edit.
  EXPECT_EQ(ToWire(items[2].status), "failed");
  EXPECT_EQ(items[3].changes.at(0).diff,
            "--- a/src/app.txt\n+++ b/src/app.txt\n@@ -1,3 +1,3 @@\n-one\n+ONE\n beta\n beta\n");
  EXPECT_EQ(items[5].changes.at(0).diff,
            "--- a/src/app.txt\n+++ b/src/app.txt\n@@ -1,3 +1,3 @@\n ONE\n-beta\n-beta\n+B\n+B\n");
  EXPECT_EQ(items[6].exit_code, 4);
  std::vector<std::string> deltas;
  // Output deltas of the first shell call, matched by item id as TurnOut::deltas does.
  for (const auto& e : log)
    if (ToWire(e.type) == "item.delta" && e.item_id == items[6].id && e.field == "output") deltas.push_back(e.delta);
  ASSERT_GE(deltas.size(), 2u);
  EXPECT_EQ(deltas[0], "start\n");
  EXPECT_EQ(items[6].output, "start\nx?y\n");
  EXPECT_EQ(items[7].exit_code, 124);
  EXPECT_EQ(ToWire(items[9].type), "artifact");
  EXPECT_EQ(items[9].path, "src/app.txt");
  EXPECT_EQ(ToWire(items[10].status), "failed");

  // The background job outlived the turn; StopJobs (a normal end of the server) ends it.
  EXPECT_EQ(kill(pid, 0), 0);
  StopJobs();
  EXPECT_TRUE(testing::Eventually([&] { return kill(pid, 0) != 0; }));
  // Waits for the turn's tasks, then destroys the harness before the folder it uses is removed.
  h->agent->Wait(10s);
  h.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace pelmora::local
