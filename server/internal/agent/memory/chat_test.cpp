// Memory in whole turns behind the real chat client: a fake chat-completions
// service streams the memory tool calls, receives the system text and the
// tool results, and answers the automatic-memory completion.
#include <gtest/gtest.h>

#include "agent/deepseek/deepseek.h"
#include "agent/engine.h"
#include "agent/memory/prompt.h"
#include "agent/memory/tool.h"
#include "base/text.h"
#include "testing/fake_chat.h"
#include "testing/memory_fakes.h"
#include "testing/scripted_model.h"

namespace pelmora::agent {
namespace {

using testing::ChatScript;

// Runs turns through the real chat client against FakeChat. Streamed requests are the turn's model
// calls, and non-streamed ones are automatic-memory completions; requests splits them by that
// flag.
class MemoryChatTest : public ::testing::Test {
 protected:
  testing::FakeChat chat;
  std::shared_ptr<testing::ProjectStore> store = std::make_shared<testing::ProjectStore>();
  std::shared_ptr<MemoryBank> bank = NewMemoryBank();
  std::unique_ptr<testing::Harness> h;
  const MemoryKey user{kLocalUserID, "", ""};

  void SetUp() override {
    deepseek::Config cfg;
    cfg.base_url = chat.URL();
    cfg.api_key = "sk-test";
    Options o;
    o.store = store;
    o.blobs = store;
    o.model = deepseek::New(cfg);
    o.memory = bank;
    // A fixed base system text, so each expected system text starts with "BASE" followed by the
    // memory section.
    o.system = [](const Thread&) { return std::string("BASE"); };
    h = std::make_unique<testing::Harness>(o);
  }
  // No turn or automatic-memory thread outlives the test.
  void TearDown() override {
    if (h) {
      EXPECT_TRUE(testing::Settle(h->agent));
    }
  }

  void put(const MemoryKey& k, const std::string& name, const std::string& content) {
    ASSERT_EQ(bank->PutMemory(k, name, content, "user").err, nullptr);
  }
  std::string content(const MemoryKey& k, const std::string& name) {
    for (const auto& f : bank->ListMemory(k).value)
      if (f.path == name) return f.content;
    return "<missing>";
  }

  // One turn: the first answer makes the calls (all in one step), the second
  // answers with text. Waits for automatic memory too.
  std::vector<Event> turn(const Thread& th, const std::string& text, const std::vector<Json>& calls = {}) {
    // All calls go into one scripted answer with indexes 0, 1, ... and ids m0, m1, ..., so the
    // model gets every result in a single follow-up request.
    if (!calls.empty()) {
      ChatScript s;
      for (size_t i = 0; i < calls.size(); ++i) s.Call(int(i), "m" + std::to_string(i), "memory", calls[i]);
      chat.Push(std::move(s));
    }
    // "Done." ends the turn and is also the reply that the automatic-memory prompt quotes.
    chat.Push(ChatScript().Text("Done."));
    std::string tid = th.id;
    auto log = h->RunTurn(text, "", &tid);
    EXPECT_EQ(ToWire(testing::FinalTurn(log).status), "completed") << text;
    EXPECT_TRUE(testing::WaitIdle(*h->agent));
    return log;
  }
  std::vector<testing::ChatRequest> requests(bool streamed) {
    std::vector<testing::ChatRequest> out;
    for (auto& r : chat.Requests())
      if (r.streamed == streamed) out.push_back(std::move(r));
    return out;
  }
  // The system text of a streamed request ("" when it has none).
  static std::string systemOf(const testing::ChatRequest& r) {
    // Only the first message is examined; a request whose first message is not the system role
    // counts as having no system text.
    const Json& m = r.json["messages"][0];
    return m["role"] == "system" ? m["content"].get<std::string>() : "";
  }
  static std::vector<std::string> toolNames(const testing::ChatRequest& r) {
    std::vector<std::string> out;
    // A request without a "tools" member yields an empty list, which is how an inject-off turn is
    // recognised.
    if (r.json.contains("tools"))
      for (const auto& t : r.json["tools"]) out.push_back(t["function"]["name"]);
    return out;
  }

  static Json cmd(const std::string& command, const std::string& path, Json more = Json::object()) {
    // The command and path overwrite any same-named keys in more.
    more["command"] = command;
    more["path"] = path;
    return more;
  }
};

TEST_F(MemoryChatTest, ToolCommandsResultsAndItems) {
  std::string pid = store->Put(Project{.name = "app", .role = "owner"});
  put(user, "MEMORY.md", "# Memory\n- Prefers tabs\n");
  put(user, "style.md", "description: code style\n- tabs\n");
  Thread th = testing::NewTitledThread(*h->agent, pid);
  // The first ten characters of an RFC 3339 time are the date, which is how view reports when a
  // file was updated.
  const std::string day = base::FormatRFC3339(base::Now()).substr(0, 10);

  struct Want {
    Json args;
    std::string result;
    std::optional<FileChange> change;
  } wants[] = {
      {cmd("view", "/memories"),
       "/memories/user/ (2 files)\n  MEMORY.md  24 bytes  updated " + day + " by user\n  style.md  31 bytes  updated " +
           day + " by user\n/memories/project/ (0 files)\n",
       {}},
      {cmd("create", "/memories/project/notes.md", {{"file_text", "build: cmake\n"}}),
       "saved /memories/project/notes.md",
       FileChange{"/memories/project/notes.md", "add", "@@ -1,0 +1,1 @@\n+build: cmake"}},
      {cmd("str_replace", "/memories/project/notes.md", {{"old_str", "cmake"}, {"new_str", "cmake + ninja"}}),
       "saved /memories/project/notes.md",
       FileChange{"/memories/project/notes.md", "update", "@@ -1,1 +1,1 @@\n-build: cmake\n+build: cmake + ninja"}},
      {cmd("insert", "/memories/project/notes.md", {{"insert_line", 0}, {"insert_text", "# Notes\n"}}),
       "saved /memories/project/notes.md",
       FileChange{"/memories/project/notes.md", "update", "@@ -1,1 +1,2 @@\n+# Notes\n build: cmake + ninja"}},
      {cmd("view", "/memories/project/notes.md"), "   1\t# Notes\n   2\tbuild: cmake + ninja\n   3\t\n", {}},
      {cmd("create", "/memories/project/notes.md", {{"file_text", "# Notes\nbuild: cmake + ninja\n"}}),
       "no change",
       {}},
      {cmd("rename", "/memories/project/notes.md", {{"new_path", "/memories/project/build.md"}}),
       "renamed to /memories/project/build.md", FileChange{"/memories/project/build.md", "rename", ""}},
      {cmd("delete", "/memories/user/style.md"), "deleted /memories/user/style.md",
       FileChange{"/memories/user/style.md", "delete", "@@ -1,2 +1,0 @@\n-description: code style\n-- tabs"}},
      {cmd("create", "/memories/team/x.md", {{"file_text", "x"}}),
       "error: this conversation is not in a team project; use /memories/user/ or /memories/project/",
       {}},
      {cmd("str_replace", "/memories/project/notes.md", {{"old_str", "a"}}),
       "error: /memories/project/notes.md does not exist",
       {}},
  };
  std::vector<Json> calls;
  for (const auto& w : wants) calls.push_back(w.args);
  auto log = turn(th, "remember the build", calls);

  auto streamed = requests(true);
  // There are two requests: one that made the calls and one that followed the results. The user
  // section shows the index inline and lists topic files with the text after their "description:"
  // line. Because the thread is in a project, a project section follows and notes its empty index.
  ASSERT_EQ(streamed.size(), 2u);
  // The section in the system text, and the tool offered last with its schema.
  EXPECT_EQ(systemOf(streamed[0]),
            std::string("BASE\n\n") + kMemoryIntro +
                "\n\n## User memory\n"
                "<memory path=\"/memories/user/MEMORY.md\">\n# Memory\n- Prefers tabs\n</memory>\n"
                "Topic files (view when relevant):\n- /memories/user/style.md: code style"
                "\n\n\n## Project memory\n/memories/project/MEMORY.md is empty.");
  // The memory tool is offered last, with the same description and schema that memoryToolSpec
  // gives.
  const Json& last = streamed[0].json["tools"].back();
  EXPECT_EQ(last["function"]["name"], "memory");
  EXPECT_EQ(last["function"]["description"], memoryToolSpec().description);
  EXPECT_EQ(base::Encode(last["function"]["parameters"]), base::Encode(memoryToolSpec().schema));

  // The results the model got back, in call order.
  std::vector<std::string> results;
  // Tool messages appear in the follow-up request in call order, so results[i] pairs with
  // wants[i].
  for (const auto& m : streamed[1].json["messages"])
    if (m["role"] == "tool") results.push_back(m["content"]);
  std::vector<Item> items;
  for (const auto& it : testing::CompletedItems(log))
    if (ToWire(it.type) == "memory") items.push_back(it);
  ASSERT_EQ(results.size(), std::size(wants));
  ASSERT_EQ(items.size(), std::size(wants)) << "one memory item per call";
  for (size_t i = 0; i < std::size(wants); ++i) {
    const Want& w = wants[i];
    const std::string ctxt = base::Encode(w.args);
    EXPECT_EQ(results[i], w.result) << ctxt;
    testing::ExpectMemoryItem(items[i], w.args, w.result, w.change);
  }
  // Every item was started once before it completed.
  size_t started = 0;
  for (const auto& e : log)
    if (ToWire(e.type) == "item.started" && e.item && ToWire(e.item->type) == "memory") ++started;
  EXPECT_EQ(started, std::size(wants));

  const MemoryKey project{kLocalUserID, pid, ""};
  EXPECT_EQ(content(project, "build.md"), "# Notes\nbuild: cmake + ninja\n");
  EXPECT_EQ(content(project, "notes.md"), "<missing>");
  EXPECT_EQ(content(user, "style.md"), "<missing>");
  // Writes made through the tool are recorded as by "agent".
  EXPECT_EQ(bank->MemoryHistory(project, "build.md").value.at(0).by, "agent");
  // The turn changed memory through the tool: no automatic memory.
  EXPECT_TRUE(requests(false).empty());
}

TEST_F(MemoryChatTest, SectionTruncationAndTheNoProjectNote) {
  // Answers the automatic-memory completion with no ops, so the index is not changed after the
  // turn.
  chat.SetDefaultCompletion(R"({"ops":[]})");
  std::string index, shown;
  // The index has 250 lines, and the section shows the first 200, joined by newlines without a
  // trailing one and followed by kMemoryTruncated.
  for (int i = 1; i <= 250; ++i) {
    index += "- fact " + std::to_string(i) + "\n";
    if (i <= 200) shown += (i > 1 ? "\n" : "") + std::string("- fact ") + std::to_string(i);
  }
  put(user, "MEMORY.md", index);
  turn(testing::NewTitledThread(*h->agent), "hello");
  auto streamed = requests(true);
  ASSERT_EQ(streamed.size(), 1u);
  // Outside a project, kMemoryNoProject follows the intro directly and no project section is
  // added.
  EXPECT_EQ(systemOf(streamed[0]), std::string("BASE\n\n") + kMemoryIntro + kMemoryNoProject +
                                       "\n\n## User memory\n<memory path=\"/memories/user/MEMORY.md\">\n" + shown +
                                       kMemoryTruncated + "\n</memory>");
  // The memory tool is the only tool this harness offers.
  EXPECT_EQ(toolNames(streamed[0]), std::vector<std::string>{"memory"});
}

TEST_F(MemoryChatTest, AutomaticMemoryAppliesAtMostThreeOperations) {
  put(user, "MEMORY.md", "# Memory\n- Likes vim\n");
  // Of the four ops, the first three are considered: the user add, the user replace, and the
  // project add, which is dropped because the thread has no project. The fourth is never applied.
  chat.PushCompletion(
      ChatScript::Completion("Worth keeping.\n"
                             R"({"ops":[{"scope":"user","op":"add","text":"Prefers tabs"},)"
                             R"({"scope":"user","op":"replace","old":"- Likes vim","new":"- Likes emacs"},)"
                             R"({"scope":"project","op":"add","text":"no project here"},)"
                             R"({"scope":"user","op":"add","text":"fourth is ignored"}]})"
                             "\nThat is all."));
  // The surrounding spaces are trimmed before the text goes into the prompt.
  turn(testing::NewTitledThread(*h->agent), "  I use tabs, and I switched to emacs  ");

  // The add is applied before the replace, so "- Prefers tabs" is appended first and then "- Likes
  // vim" becomes "- Likes emacs".
  EXPECT_EQ(content(user, "MEMORY.md"), "# Memory\n- Likes emacs\n- Prefers tabs\n");
  auto hist = bank->MemoryHistory(user, "MEMORY.md").value;
  // There are three revisions: the seeding put and the two automatic writes. They are newest
  // first, and each holds the content before its change, so hist[0] shows the index after the add
  // but before the replace.
  ASSERT_EQ(hist.size(), 3u);
  EXPECT_EQ(hist[0].by, "auto");
  EXPECT_EQ(hist[1].by, "auto");
  EXPECT_EQ(hist[0].content, "# Memory\n- Likes vim\n- Prefers tabs\n");

  // The completion request: the template with the index, the trimmed user text and the reply.
  auto completions = requests(false);
  ASSERT_EQ(completions.size(), 1u);
  const Json& msgs = completions[0].json["messages"];
  ASSERT_EQ(msgs.size(), 1u);
  std::string want = kAutoMemoryTemplate;
  want.replace(want.find("%s"), 2,
               "Current user memory (MEMORY.md):\n# Memory\n- Likes vim\n\n"
               "This conversation is not in a project: use only user scope.\n");
  want.replace(want.find("%s"), 2, "I use tabs, and I switched to emacs");
  // The quoted reply is the turn's "Done.".
  want.replace(want.find("%s"), 2, "Done.");
  EXPECT_EQ(msgs[0]["content"], want);
  // Metered once for the turn's model call and once for the completion.
  EXPECT_EQ(store->UsageCount(), 2u);
}

TEST_F(MemoryChatTest, SwitchesAndSubAgentsSkipMemory) {
  // Every completion request would get this add op, so an index that stays missing shows no
  // request was made before the last turn.
  chat.SetDefaultCompletion(R"({"ops":[{"scope":"user","op":"add","text":"Prefers short answers"}]})");
  Thread th = testing::NewTitledThread(*h->agent);

  // inject off: no section, no tool, no automatic memory (even with auto on).
  ASSERT_EQ(bank->SetMemorySettings(kLocalUserID, MemorySettings{false, true}), nullptr);
  turn(th, "first");
  // auto off: the section and the tool are there, automatic memory is not.
  ASSERT_EQ(bank->SetMemorySettings(kLocalUserID, MemorySettings{true, false}), nullptr);
  turn(th, "second");
  // A sub-agent's turn never runs automatic memory.
  ASSERT_EQ(bank->SetMemorySettings(kLocalUserID, MemorySettings{true, true}), nullptr);
  NewThread child;
  child.title = "child";
  child.parent_id = th.id;
  child.agent_name = "helper";
  turn(h->agent->CreateThread(kLocalUserID, child).value, "third");

  // There is one streamed request per turn, since none of these turns makes tool calls.
  auto streamed = requests(true);
  ASSERT_EQ(streamed.size(), 3u);
  EXPECT_EQ(systemOf(streamed[0]), "BASE");
  EXPECT_TRUE(toolNames(streamed[0]).empty());
  EXPECT_TRUE(systemOf(streamed[1]).starts_with(std::string("BASE\n\n") + kMemoryIntro));
  EXPECT_EQ(toolNames(streamed[1]), std::vector<std::string>{"memory"});
  EXPECT_EQ(toolNames(streamed[2]), std::vector<std::string>{"memory"});
  EXPECT_TRUE(requests(false).empty());
  EXPECT_EQ(content(user, "MEMORY.md"), "<missing>");

  // With both on, a lead thread's completed turn does get it.
  turn(th, "fourth");
  // Only this turn made a completion request, and its one add op created the index.
  EXPECT_EQ(requests(false).size(), 1u);
  EXPECT_EQ(content(user, "MEMORY.md"), "# Memory\n- Prefers short answers\n");
}

}  // namespace
}  // namespace pelmora::agent
