// The memory tool as the model uses it in turns.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "agent/engine.h"
#include "agent/memory/tool.h"
#include "base/text.h"
#include "testing/memory_fakes.h"
#include "testing/scripted_model.h"

namespace pelmora::agent {
namespace {

using testing::Harness;

// One expected call: its raw arguments, the exact tool result or a "~"-prefixed start of it, and
// the FileChange its memory item should carry, if any.
struct Want {
  Json args;
  std::string result;  // exact text for the model; a "~" prefix: the text starts with the rest
  std::optional<FileChange> change;
};

class MemoryToolTest : public testing::MemoryEngineTest<testing::ScriptedModel> {
 protected:
  // Runs one turn that makes the calls in order; returns the results the model got.
  std::vector<std::string> run(const Thread& th, const std::vector<Json>& calls, std::vector<Item>* items = nullptr) {
    // All calls in one answer, so that long tables stay within the step limit.
    testing::ScriptStep step;
    // Calls get ids c0, c1 and so on, and a plain text answer follows so the turn can complete
    // after the tool results.
    for (size_t i = 0; i < calls.size(); ++i)
      step.chunks.push_back(testing::CallChunk("c" + std::to_string(i), "memory", calls[i]));
    // With no calls, no tool step is scripted and the turn is just the text answer.
    if (!calls.empty()) model->Add(step);
    model->AddText("done");
    std::string tid = th.id;
    auto log = h->RunTurn("remember things", "", &tid);
    EXPECT_EQ(ToWire(testing::FinalTurn(log).status), "completed");
    std::vector<std::string> results;
    auto reqs = model->Requests();
    // The last request the model got holds the conversation so far, including every tool message
    // in it.
    for (const auto& m : reqs.back())
      if (m.role == "tool") results.push_back(m.text);
    // Keeps only the last calls.size() tool messages, dropping any earlier ones in that request.
    results.erase(results.begin(), results.end() - static_cast<long>(std::min(results.size(), calls.size())));
    // Only memory items are kept, in log order, so they can be matched one by one against the
    // wants.
    if (items) {
      items->clear();
      for (const auto& it : testing::CompletedItems(log))
        if (ToWire(it.type) == "memory") items->push_back(it);
    }
    return results;
  }

  // Runs all wants in one turn. Each decodable call must also yield, in order, one memory item
  // with the same arguments, result and change.
  void check(const Thread& th, const std::vector<Want>& wants) {
    std::vector<Json> calls;
    for (const auto& w : wants) calls.push_back(w.args);
    std::vector<Item> items;
    auto results = run(th, calls, &items);
    ASSERT_EQ(results.size(), wants.size());
    size_t item = 0;
    for (size_t i = 0; i < wants.size(); ++i) {
      const Want& w = wants[i];
      const std::string ctxt = base::Encode(w.args);
      // A "~" result is a prefix check for calls whose arguments fail to decode. Those calls make
      // no memory item, so the item index does not advance.
      if (!w.result.empty() && w.result[0] == '~') {
        EXPECT_EQ(results[i].rfind(w.result.substr(1), 0), 0u) << ctxt << " gave " << results[i];
        continue;  // undecodable arguments: no item
      }
      EXPECT_EQ(results[i], w.result) << ctxt;
      ASSERT_LT(item, items.size());
      testing::ExpectMemoryItem(items[item++], w.args, w.result, w.change);
    }
    EXPECT_EQ(item, items.size()) << "one memory item per decodable call";
  }

  // "<missing>" marks an absent file so that comparisons stay one line; ListMemory's error is not
  // checked.
  std::string content(const MemoryKey& key, const std::string& name) {
    for (const auto& f : bank->ListMemory(key).value)
      if (f.path == name) return f.content;
    return "<missing>";
  }

  // Sets command and path on top of the extra members, overwriting any of the same name.
  static Json cmd(const std::string& command, const std::string& path, Json more = Json::object()) {
    more["command"] = command;
    more["path"] = path;
    return more;
  }
};

const std::string kNotFlat = "error: file names are flat and end in .md, like prefs.md";

// Pins the exact description length and encoded schema size, so any wording change there must be
// made here too. Also checks that memory is the last spec the model is offered.
TEST_F(MemoryToolTest, SpecIsOfferedLast) {
  ToolSpec s = h->agent->memorySpec();
  EXPECT_EQ(s.name, "memory");
  EXPECT_EQ(s.description.size(), 274u);
  EXPECT_EQ(base::Encode(s.schema).size(), 714u);
  EXPECT_EQ(base::Encode(s.schema["required"]), R"(["command","path"])");
  std::vector<std::string> props;
  for (const auto& [k, v] : s.schema["properties"].items()) props.push_back(k);
  EXPECT_EQ(props, (std::vector<std::string>{"command", "path", "file_text", "old_str", "new_str", "insert_line",
                                             "insert_text", "new_path"}));
  // An empty call list still runs a turn, so the specs sent with its request can be inspected.
  run(testing::NewTitledThread(*h->agent), {});
  auto specs = model->SpecsSeen().back();
  ASSERT_FALSE(specs.empty());
  EXPECT_EQ(specs.back().name, "memory");
}

TEST_F(MemoryToolTest, CommandsInTheUserScope) {
  // 33000 bytes is above the 32 KB (32768 byte) limit the message names, so this create is
  // refused.
  const std::string big(33000, 'x');
  // The wants run in order on one thread and share the bank, so each step sees what earlier ones
  // left. prefs.md goes from a/b/c to a/B/c to a/B/c/d to top/B/a/B/c/d and is then renamed to
  // p2.md; other.md is created and deleted.
  check(testing::NewTitledThread(*h->agent),
        {
            {cmd("view", "/memories/"), "/memories/user/ (0 files)\n", {}},
            {cmd("create", "/memories"), "error: pick a scope: /memories/user/ or /memories/project/", {}},
            {cmd("create", "/memories/user/prefs.md", {{"file_text", "a\nb\nc"}}), "saved /memories/user/prefs.md",
             FileChange{"/memories/user/prefs.md", "add", "@@ -1,0 +1,3 @@\n+a\n+b\n+c"}},
            {cmd("create", "/memories/user/prefs.md", {{"file_text", "a\nb\nc"}}), "no change", {}},
            {cmd("view", "/memories/user/prefs.md"), "   1\ta\n   2\tb\n   3\tc\n", {}},
            {cmd("str_replace", "/memories/user/prefs.md", {{"old_str", "b"}, {"new_str", "B"}}),
             "saved /memories/user/prefs.md",
             FileChange{"/memories/user/prefs.md", "update", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c"}},
            {cmd("str_replace", "/memories/user/prefs.md", {{"old_str", "zz"}}),
             "error: old_str not found in /memories/user/prefs.md",
             {}},
            {cmd("str_replace", "/memories/user/prefs.md", {{"old_str", ""}}),
             "error: old_str not found in /memories/user/prefs.md",
             {}},
            {cmd("insert", "/memories/user/prefs.md", {{"insert_line", 4}, {"insert_text", "x"}}),
             "error: insert_line must be between 0 and 3",
             {}},
            {cmd("insert", "/memories/user/prefs.md", {{"insert_line", 3}, {"insert_text", "d\n"}}),
             "saved /memories/user/prefs.md",
             FileChange{"/memories/user/prefs.md", "update", "@@ -2,2 +2,3 @@\n B\n c\n+d"}},
            {cmd("insert", "/memories/user/prefs.md", {{"insert_line", 0}, {"insert_text", "top\nB"}}),
             "saved /memories/user/prefs.md",
             FileChange{"/memories/user/prefs.md", "update", "@@ -1,2 +1,4 @@\n+top\n+B\n a\n B"}},
            {cmd("str_replace", "/memories/user/prefs.md", {{"old_str", "B"}, {"new_str", "b"}}),
             "error: old_str occurs 2 times; include more context to make it unique",
             {}},
            {cmd("view", "/memories/user/missing.md"), "error: /memories/user/missing.md does not exist", {}},
            {cmd("view", " /memories/project/x.md"),
             "error: this conversation is not in a project; use /memories/user/",
             {}},
            {cmd("view", "/memories/team/x.md"),
             "error: this conversation is not in a team project; use /memories/user/ or /memories/project/",
             {}},
            {cmd("view", "/memories/notes/x.md"), "error: unknown scope \"notes\"; use user, project or team", {}},
            {cmd("view", "/memories/us\"er/x.md"), "error: unknown scope \"us\\\"er\"; use user, project or team", {}},
            {cmd("view", "/memories/user/a/b.md"), kNotFlat, {}},
            {cmd("create", "/memories/user/prefs.txt", {{"file_text", "x"}}), kNotFlat, {}},
            {cmd("view", "/home/x.md"),
             "error: path must start with /memories/user/, /memories/project/ or /memories/team/",
             {}},
            {cmd("list", "/memories/user/prefs.md"), "error: unknown command \"list\"", {}},
            {cmd("create", "/memories/user/"), "error: path must be a file", {}},
            {cmd("delete", "/memories/user"), "error: path must be a file", {}},
            {cmd("create", "/memories/user/big.md", {{"file_text", big}}),
             "error: file too large (max 32 KB) or too many files (max 100)",
             {}},
            {cmd("create", "/memories/user/other.md", {{"file_text", "o\n"}}), "saved /memories/user/other.md",
             FileChange{"/memories/user/other.md", "add", "@@ -1,0 +1,1 @@\n+o"}},
            {cmd("rename", "/memories/user/prefs.md", {{"new_path", "/memories/user/other.md"}}),
             "error: cannot rename to /memories/user/other.md",
             {}},
            {cmd("rename", "/memories/user/prefs.md", {{"new_path", "/memories/user/"}}),
             "error: rename stays within the same scope and needs a file name",
             {}},
            {cmd("rename", "/memories/user/prefs.md", {{"new_path", "/memories/project/prefs.md"}}),
             "error: this conversation is not in a project; use /memories/user/",
             {}},
            {cmd("rename", "/memories/user/prefs.md", {{"new_path", "/memories/user/p2.md"}}),
             "renamed to /memories/user/p2.md", FileChange{"/memories/user/p2.md", "rename", ""}},
            {cmd("delete", "/memories/user/other.md"), "deleted /memories/user/other.md",
             FileChange{"/memories/user/other.md", "delete", "@@ -1,1 +1,0 @@\n-o"}},
            {cmd("delete", "/memories/user/other.md"), "error: /memories/user/other.md does not exist", {}},
            {Json{{"command", 5}}, "~invalid arguments: ", {}},
            {Json{{"command", "insert"}, {"path", "/memories/user/p2.md"}, {"insert_line", "1"}},
             "~invalid arguments: ",
             {}},
        });
  // kLocalUserID is the key the tool's user scope resolved to in these turns.
  const MemoryKey user{kLocalUserID, "", ""};
  EXPECT_EQ(content(user, "p2.md"), "top\nB\na\nB\nc\nd");
  EXPECT_EQ(content(user, "prefs.md"), "<missing>");
  // The renamed file's history holds one revision, written by the agent.
  auto hist = bank->MemoryHistory(user, "p2.md").value;
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].by, "agent");
}

TEST_F(MemoryToolTest, ListingShowsSizesDatesAndWriters) {
  const MemoryKey user{kLocalUserID, "", ""};
  // Files written straight to the bank by other writers show their writer names in the listing.
  ASSERT_EQ(bank->PutMemory(user, "b.md", "12345", "user").err, nullptr);
  ASSERT_EQ(bank->PutMemory(user, "MEMORY.md", "# M\n", "auto").err, nullptr);
  // The expected date is taken before the turn, so a run that crosses midnight would see a
  // different day.
  std::string day = base::FormatRFC3339(base::Now()).substr(0, 10);
  auto results = run(testing::NewTitledThread(*h->agent), {cmd("view", "/memories/user")});
  ASSERT_EQ(results.size(), 1u);
  // The expected order puts MEMORY.md before b.md.
  EXPECT_EQ(results[0], "/memories/user/ (2 files)\n  MEMORY.md  4 bytes  updated " + day +
                            " by auto\n  b.md  5 bytes  updated " + day + " by user\n");
}

// A plain project thread sees user and project listings at the root but no team listing. A team
// project thread sees all three.
TEST_F(MemoryToolTest, ProjectAndTeamScopes) {
  std::string pid = store->Put(Project{.name = "plain", .role = "owner"});
  std::string tid = store->Put(Project{.name = "team", .workspace_id = "w1", .team = true, .role = "viewer"});
  Thread inProject = testing::NewTitledThread(*h->agent, pid);
  check(inProject, {
                       {cmd("view", "/memories"), "/memories/user/ (0 files)\n/memories/project/ (0 files)\n", {}},
                       {cmd("create", "/memories/project/a.md", {{"file_text", "x"}}), "saved /memories/project/a.md",
                        FileChange{"/memories/project/a.md", "add", "@@ -1,0 +1,1 @@\n+x"}},
                       {cmd("rename", "/memories/project/a.md", {{"new_path", "/memories/user/a.md"}}),
                        "error: rename stays within the same scope and needs a file name",
                        {}},
                       {cmd("view", "/memories/team/"),
                        "error: this conversation is not in a team project; use /memories/user/ or /memories/project/",
                        {}},
                   });
  EXPECT_EQ(content(MemoryKey{kLocalUserID, pid, ""}, "a.md"), "x");
  // The project file must not appear in the user scope.
  EXPECT_EQ(content(MemoryKey{kLocalUserID, "", ""}, "a.md"), "<missing>");

  Thread inTeam = testing::NewTitledThread(*h->agent, tid);
  check(inTeam, {
                    {cmd("create", "/memories/team/t.md", {{"file_text", "t"}}), "saved /memories/team/t.md",
                     FileChange{"/memories/team/t.md", "add", "@@ -1,0 +1,1 @@\n+t"}},
                    {cmd("view", "/memories/"),
                     "/memories/user/ (0 files)\n/memories/project/ (0 files)\n/memories/team/ (1 files)\n  t.md  1 "
                     "bytes  updated " +
                         base::FormatRFC3339(base::Now()).substr(0, 10) + " by agent\n",
                     {}},
                });
  // Team files are stored under a key whose third field is the project's workspace, here "w1".
  EXPECT_EQ(content(MemoryKey{kLocalUserID, "", "w1"}, "t.md"), "t");
}

// Fills the user scope with 100 files. A new file is refused with the combined limit message,
// while overwriting an existing file still succeeds, as an update.
TEST_F(MemoryToolTest, TheHundredAndFirstFileIsRefused) {
  const MemoryKey user{kLocalUserID, "", ""};
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(bank->PutMemory(user, "f" + std::to_string(i) + ".md", "x", "user").err, nullptr);
  check(testing::NewTitledThread(*h->agent),
        {
            {cmd("create", "/memories/user/new.md", {{"file_text", "x"}}),
             "error: file too large (max 32 KB) or too many files (max 100)",
             {}},
            {cmd("create", "/memories/user/f7.md", {{"file_text", "y"}}), "saved /memories/user/f7.md",
             FileChange{"/memories/user/f7.md", "update", "@@ -1,1 +1,1 @@\n-x\n+y"}},
        });
}

// RunTurn's second argument here is "plan". The create still succeeds and the file is written.
TEST_F(MemoryToolTest, ReadOnlyModesKeepTheTool) {
  model->AddCall("c1", "memory", cmd("create", "/memories/user/plan.md", {{"file_text", "p"}}));
  model->AddText("ok");
  std::string tid = testing::NewTitledThread(*h->agent).id;
  auto log = h->RunTurn("plan it", "plan", &tid);
  EXPECT_EQ(ToWire(testing::FinalTurn(log).status), "completed");
  EXPECT_EQ(content(MemoryKey{kLocalUserID, "", ""}, "plan.md"), "p");
}

TEST(MemoryToolText, QuotedAndNumbered) {
  struct Case {
    std::string in, want;
  } quoted[] = {
      {"notes", "\"notes\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff"
       "x",
       R"("\xffx")"},
      {"\xc2\xa0\xe2\x80\x8b\xef\xbb\xbf", R"("\u00a0\u200b\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xef\xbf\xbd", "\"caf\xc3\xa9 \xe4\xb8\xad \xef\xbf\xbd\""},
  };
  for (const auto& c : quoted) EXPECT_EQ(quoteText(c.in), c.want) << c.in;

  // Empty text is one empty numbered line, and a trailing newline adds a last empty numbered line.
  EXPECT_EQ(numbered(""), "   1\t\n");
  EXPECT_EQ(numbered("a\n"), "   1\ta\n   2\t\n");
  std::string many;
  // 10000 "x\n" lines plus the empty tail give 10001 numbers, so the field widens past four
  // digits.
  for (int i = 0; i < 10000; ++i) many += "x\n";
  const std::string n = numbered(many);
  EXPECT_NE(n.find("\n9999\tx\n10000\tx\n10001\t\n"), std::string::npos);
  EXPECT_EQ(n.rfind("   1\tx\n", 0), 0u);
}

// A bank whose files vanish right after the listing of the given number, as
// when a client deletes one between the tool's two steps.
class VanishingBank : public MemoryBank {
 public:
  // Wraps a real bank. vanish_on picks which ListMemory call, counted from 1, deletes every listed
  // file after taking the listing it returns.
  std::shared_ptr<MemoryBank> inner = NewMemoryBank();
  int vanish_on = 0;
  std::atomic<int> lists{0};
  Error DeleteMemory(const MemoryKey& k, const std::string& n, const std::string& by) override {
    return inner->DeleteMemory(k, n, by);
  }
  Result<std::vector<MemoryFile>> ListMemory(const MemoryKey& k) override {
    auto r = inner->ListMemory(k);
    // The deletes come after r was read, so the caller gets a listing that no longer matches the
    // bank.
    if (++lists == vanish_on)
      for (const auto& f : r.value) (void)inner->DeleteMemory(k, f.path, "user");
    return r;
  }
  Result<std::vector<MemoryRevision>> MemoryHistory(const MemoryKey& k, const std::string& n) override {
    return inner->MemoryHistory(k, n);
  }
  Result<agent::MemorySettings> MemorySettings(const std::string& u) override { return inner->MemorySettings(u); }
  Result<MemoryFile> PutMemory(const MemoryKey& k, const std::string& n, const std::string& c,
                               const std::string& by) override {
    return inner->PutMemory(k, n, c, by);
  }
  Error SetMemorySettings(const std::string& u, const agent::MemorySettings& s) override {
    return inner->SetMemorySettings(u, s);
  }
  Result<std::string> TeamRole(const std::string& u, const std::string& w) override { return inner->TeamRole(u, w); }
};

// The tool's snapshot still shows gone.md, but the bank's delete then fails, and that bank error
// reaches the model as the result.
TEST(MemoryToolRace, ADeleteOfAVanishedFileGivesTheBanksError) {
  const int threadsBefore = testing::ThreadCount();
  auto vanishing = std::make_shared<VanishingBank>();
  vanishing->vanish_on = 2;  // the prompt section lists first, then the tool
  ASSERT_EQ(vanishing->inner->PutMemory(MemoryKey{kLocalUserID, "", ""}, "gone.md", "g", "user").err, nullptr);
  auto model = std::make_shared<testing::ScriptedModel>();
  model->AddCall("c1", "memory", Json{{"command", "delete"}, {"path", "/memories/user/gone.md"}});
  model->AddText("ok");
  Options o;
  o.model = model;
  o.memory = vanishing;
  Harness h(o);
  std::string tid = testing::NewTitledThread(*h.agent).id;
  auto log = h.RunTurn("forget it", "", &tid);
  std::string result;
  auto reqs = model->Requests();
  for (const auto& m : reqs.back())
    if (m.role == "tool") result = m.text;
  EXPECT_EQ(result, "error: not found");
  EXPECT_TRUE(testing::Settle(h.agent, 1, std::chrono::seconds(20), threadsBefore));
}

// A bank whose listing number `hold_on` waits for `release` after it has
// signalled `held`.
class HoldingBank : public VanishingBank {
 public:
  // hold_on counts ListMemory calls from 1 with its own counter. This override replaces
  // VanishingBank's, so vanish_on has no effect here.
  int hold_on = 0;
  base::SignalPtr held = base::NewSignal(), release = base::NewSignal();
  std::atomic<int> seen{0};
  Result<std::vector<MemoryFile>> ListMemory(const MemoryKey& k) override {
    auto r = inner->ListMemory(k);
    if (++seen == hold_on) {
      held->Fire();
      // The wait is bounded at 10 seconds so a missed release cannot hang the test.
      release->WaitFor(std::chrono::seconds(10));
    }
    return r;
  }
};

// Blocks the tool inside its listing, interrupts the turn meanwhile, then releases it. The memory
// item must end failed with no output and no changes.
TEST(MemoryToolRace, AnInterruptDuringACallFailsItsItemWithoutOutput) {
  const int threadsBefore = testing::ThreadCount();
  auto holding = std::make_shared<HoldingBank>();
  holding->hold_on = 2;  // the prompt section lists first, then the tool
  auto model = std::make_shared<testing::ScriptedModel>();
  model->AddCall("c1", "memory", Json{{"command", "create"}, {"path", "/memories/user/a.md"}, {"file_text", "a"}});
  model->AddText("not reached");
  Options o;
  o.model = model;
  o.memory = holding;
  Harness h(o);
  std::string tid = testing::NewTitledThread(*h.agent).id;
  TurnInput in;
  in.text = "save it";
  auto turn = h.agent->StartTurn(kLocalUserID, tid, in);
  ASSERT_EQ(turn.err, nullptr);
  // The interrupt is sent only after held fires, so it lands while the call is inside the bank.
  ASSERT_TRUE(holding->held->WaitFor(std::chrono::seconds(10)));
  ASSERT_EQ(h.agent->Interrupt(kLocalUserID, turn.value.id), nullptr);
  holding->release->Fire();
  auto log = h.Wait(turn.value.id);

  EXPECT_EQ(ToWire(testing::FinalTurn(log).status), "interrupted");
  std::vector<Item> items;
  for (const auto& it : testing::CompletedItems(log))
    if (ToWire(it.type) == "memory") items.push_back(it);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(ToWire(items[0].status), "failed");
  EXPECT_EQ(items[0].output, "");
  EXPECT_TRUE(items[0].changes.empty());
  EXPECT_EQ(model->Requests().size(), 1u);  // the call's error ended the turn
  EXPECT_TRUE(testing::Settle(h.agent, 1, std::chrono::seconds(20), threadsBefore));
}

}  // namespace
}  // namespace pelmora::agent
