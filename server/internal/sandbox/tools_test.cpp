/*
 * Tests the workspace tools at three levels: the plain helpers (truncation, artifact kinds, path
 * trimming, keyed sandbox identifiers), each tool's spec and argument checks through Begin, and
 * whole agent turns in which a scripted model calls the tools against a fake sandbox service. The
 * RemoteTurns fixture builds one RemoteEnv on the fake, replaces its checkpoint with a recorder,
 * and registers the tools into a harness. turn() queues the calls and a closing text, then
 * collects the completed tool items and the tool results of the model's last request. Tests that
 * need another env or model build their own harness, draining the old one first.
 */
#include "sandbox/tools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "sandbox/client.h"
#include "testing/eventually.h"
#include "testing/fake_sandbox.h"
#include "testing/scripted_model.h"
#include "testing/silent_server.h"

namespace pelmora::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::Item;
using agent::ToolCall;
using base::Json;

// 16001 letters cut to 16000 keep 8000 at each end, and the marker counts the single letter
// dropped; text already at the limit comes back unchanged, so the limit is inclusive.
TEST(ToolHelpers, Truncate) {
  std::string s(16001, 'a');
  std::string t = truncate(s, 16000);
  EXPECT_EQ(t, std::string(8000, 'a') + "\n...[1 characters omitted]...\n" + std::string(8000, 'a'));
  EXPECT_EQ(truncate(std::string(16000, 'a'), 16000), std::string(16000, 'a'));
  // Code points, not bytes: five two-byte letters cut to four keep two at each end.
  EXPECT_EQ(truncate("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4),
            "\xC3\xA9\xC3\xA9\n...[1 characters omitted]...\n\xC3\xA9\xC3\xA9");
}

// The kind comes from the file name's extension alone, matched without regard to case: a directory
// named like markdown does not change its file's kind, and names with no extension or only a
// leading dot fall to code.
TEST(ToolHelpers, ArtifactKindsAndWorkspacePaths) {
  struct Case {
    const char* path;
    const char* kind;
  } cases[] = {{"a/b/README.MD", "markdown"},
               {"x.mdx", "markdown"},
               {"site/index.html", "html"},
               {"a.HTM", "html"},
               {"doc.pdf", "pdf"},
               {"i.SVG", "image"},
               {"v.webm", "video"},
               {"s.flac", "audio"},
               {"main.cpp", "code"},
               {"Makefile", "code"},
               {"dir.md/file", "code"},
               {".env", "code"}};
  for (auto& c : cases) EXPECT_EQ(ArtifactKind(c.path), c.kind) << c.path;
  // Surrounding spaces are trimmed before the prefix is stripped; a bare /workspace without its
  // trailing slash matches neither prefix and stays as it is.
  EXPECT_EQ(workspacePath("  /workspace/a/b.html "), "a/b.html");
  EXPECT_EQ(workspacePath("./x.md"), "x.md");
  EXPECT_EQ(workspacePath("/workspace"), "/workspace");
}

// The identifier is the first 20 hex characters of HMACHex over "sandbox:" plus the lead's id; the
// child, with parent_id set, gets the lead's identifier, while another lead or another secret
// gives a different one.
TEST(ToolHelpers, SandboxIDIsSharedWithSubAgentsAndKeyed) {
  RemoteEnv env;
  env.secret = "k1";
  agent::Thread lead, child, other;
  lead.id = "lead-1";
  child.id = "child-1";
  child.parent_id = "lead-1";
  other.id = "lead-2";
  std::string id = env.ID(lead);
  EXPECT_EQ(id, HMACHex("k1", "sandbox:lead-1").substr(0, 20));
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(env.ID(child), id);
  EXPECT_NE(env.ID(other), id);
  RemoteEnv env2;
  env2.secret = "k2";
  EXPECT_NE(env2.ID(lead), id);
  // RFC 4231 test case 2.
  EXPECT_EQ(HMACHex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Register adds six tools. The schema sizes pin each encoded schema byte for byte, so any change
// to a schema's wording or fields must update its count here. The env has an empty shell, so
// shellName gives bash in the shell tool's description and field text.
TEST(ToolSpecs, NamesSchemasAndShellName) {
  auto env = std::make_shared<RemoteEnv>();
  agent::Tools tools;
  Register(tools, env);
  ASSERT_EQ(tools.size(), 6u);
  struct Case {
    const char* name;
    size_t schema_bytes;
  } cases[] = {{"read_file", 220}, {"write_file", 115}, {"edit_file", 198}, {"preview", 151}, {"show_file", 232}};
  for (auto& c : cases) {
    auto spec = tools.at(c.name)->Spec();
    EXPECT_EQ(spec.name, c.name);
    EXPECT_EQ(base::Encode(spec.schema).size(), c.schema_bytes) << c.name << ": " << base::Encode(spec.schema);
  }
  EXPECT_EQ(tools.at("show_file")->Spec().description.size(), 447u);
  auto shell = tools.at("shell")->Spec();
  EXPECT_EQ(shell.description,
            "Run a bash command in your workspace and return its combined stdout/stderr and exit code.");
  EXPECT_EQ(shell.schema["properties"]["command"]["description"], "bash command line");
}

// Begin checks arguments and fills the item without a backend call. A non-object and a wrongly
// typed field (a number for command, a fraction for offset) both fail with the JSON-object
// message; an extra key does not fail; the preview port bounds 1024 and 65535 are both accepted.
TEST(ToolBegin, ArgumentChecks) {
  auto env = std::make_shared<RemoteEnv>();
  agent::Tools tools;
  Register(tools, env);
  struct Case {
    const char* tool;
    Json args;
    std::string err;  // empty: accepted
  } cases[] = {
      {"shell", Json::array(), "arguments must be a JSON object: "},
      {"shell", {{"command", 5}}, "arguments must be a JSON object: "},
      {"shell", {{"command", "  "}}, "command is required"},
      {"read_file", {{"path", ""}}, "path is required"},
      {"read_file", {{"path", "a"}, {"offset", 1.5}}, "arguments must be a JSON object: "},
      {"write_file", {{"content", "x"}}, "path is required"},
      {"edit_file", {{"path", "a"}, {"old_string", ""}}, "path and old_string are required"},
      {"preview", {{"port", 1023}}, "port must be between 1024 and 65535"},
      {"preview", {{"port", 65536}}, "port must be between 1024 and 65535"},
      {"preview", {{"port", 1024}}, ""},
      {"preview", {{"port", 65535}}, ""},
      {"show_file", {{"path", "dir/"}}, "path must name a file"},
      {"show_file", {{"path", "/workspace/"}}, "path must name a file"},
      {"shell", {{"COMMAND", "ls"}, {"extra", true}}, ""},
  };
  for (auto& c : cases) {
    Item item;
    Error err = tools.at(c.tool)->Begin(ToolCall{"1", c.tool, c.args}, item);
    // Only the expected prefix of the error text is compared, since messages such as the
    // JSON-object one go on with details.
    if (c.err.empty())
      EXPECT_FALSE(err) << c.tool << " " << c.args.dump() << ": " << base::Text(err);
    else
      EXPECT_EQ(base::Text(err).substr(0, c.err.size()), c.err) << c.tool << " " << c.args.dump();
  }
  // A blank title falls back to "Preview :" plus the port, and the item kind is the preview
  // artifact's word.
  Item p;
  ASSERT_FALSE(tools.at("preview")->Begin(ToolCall{"1", "preview", {{"port", 3000}, {"title", " "}}}, p));
  EXPECT_EQ(p.title, "Preview :3000");
  EXPECT_EQ(p.kind, "preview");
  Item s;
  // The workdir argument is kept on the item as its cwd.
  ASSERT_FALSE(tools.at("shell")->Begin(ToolCall{"1", "shell", {{"command", "ls"}, {"workdir", "src"}}}, s));
  EXPECT_EQ(s.cwd, "src");
  // No thread in the scope: every run but a prepare card fails.
  Item sf;
  // With prepare set, Run answers from the item alone: it gets empty call arguments yet names
  // p.html, the path Begin stored.
  ASSERT_FALSE(tools.at("show_file")->Begin(ToolCall{"1", "show_file", {{"path", "p.html"}, {"prepare", true}}}, sf));
  auto prep = tools.at("show_file")->Run(base::Background(), {}, ToolCall{"1", "show_file", {}}, sf, nullptr);
  EXPECT_EQ(prep.value, "Loading card shown. Write p.html, then call show_file with the same path.");
  // Any other run needs a thread from the scope; the empty scope fails before any backend call.
  auto noThread =
      tools.at("shell")->Run(base::Background(), {}, ToolCall{"1", "shell", {{"command", "ls"}}}, s, nullptr);
  EXPECT_EQ(base::Text(noThread.err), "no thread in context");
}

// ---- the tools against the fake remote sandbox, in whole turns ----

class RemoteTurns : public ::testing::Test {
 protected:
  testing::FakeSandbox fake;
  std::shared_ptr<testing::ScriptedModel> model = std::make_shared<testing::ScriptedModel>();
  std::shared_ptr<RemoteEnv> env = std::make_shared<RemoteEnv>();
  std::unique_ptr<testing::Harness> h;
  std::vector<std::string> checkpoints;  // turn ids, in call order
  // Guards checkpoints, which the recorder appends to from turn tasks while the test thread reads
  // it.
  std::mutex mu;

  void SetUp() override {
    // NewRemoteEnv refuses an empty secret and a plain-http address on a host that is not
    // loopback, before the real env is built on the fake's address.
    EXPECT_TRUE(NewRemoteEnv(fake.URL(), fake.Token(), "", "preview.test").err);
    EXPECT_TRUE(NewRemoteEnv("http://sandbox.example.com", fake.Token(), "remote-secret", "preview.test").err);
    auto made = NewRemoteEnv(fake.URL(), fake.Token(), "remote-secret", "preview.test");
    ASSERT_FALSE(made.err) << base::Text(made.err);
    env = made.value;
    // The recorder replaces the git checkpoint, so each call point's turn id is captured without a
    // repository in the sandbox.
    env->checkpoint = [this](const base::Ctx&, const std::string&, const std::string& turn) {
      std::lock_guard g(mu);
      checkpoints.push_back(turn);
    };
    agent::Options o;
    o.model = model;
    Register(o.tools, env);
    h = std::make_unique<testing::Harness>(o);
  }

  // Turn tasks finish a little after their last event; let them end before the engine goes.
  void drain() {
    if (h) h->agent->Wait(std::chrono::seconds(10));
  }
  void TearDown() override { drain(); }

  struct Out {
    std::vector<agent::Event> log;
    std::vector<Item> items;
    std::vector<std::string> results;
    std::string thread;
  };
  // Calls get ids c0, c1, ... and are followed by a closing text, so the model makes every call in
  // order before the turn ends. User and agent messages are left out of items, so items line up
  // with the calls; results come from the tool messages of the model's final request.
  Out turn(const std::vector<std::pair<std::string, Json>>& calls) {
    for (size_t i = 0; i < calls.size(); ++i) model->AddCall("c" + std::to_string(i), calls[i].first, calls[i].second);
    model->AddText("done");
    Out o;
    o.log = h->RunTurn("go", "", &o.thread);
    for (auto& it : testing::CompletedItems(o.log))
      if (ToWire(it.type) != "user_message" && ToWire(it.type) != "agent_message") o.items.push_back(it);
    auto reqs = model->Requests();
    for (auto& m : reqs.back())
      if (m.role == "tool") o.results.push_back(m.text);
    return o;
  }
};

// write_file strips /workspace/ for the sandbox yet reports the path as given; read_file numbers
// lines in six-wide columns before a tab; the shell result shows the invalid byte as '?' and
// appends the exit code; the missing file comes back as an "error:" text, not a failed turn.
TEST_F(RemoteTurns, FilesAndCommandsInTheThreadsSandbox) {
  auto t = turn({
      {"write_file", {{"path", "/workspace/app/a.txt"}, {"content", "x\ny\n"}}},
      {"edit_file", {{"path", "app/a.txt"}, {"old_string", "y"}, {"new_string", "z"}}},
      {"read_file", {{"path", "app/a.txt"}}},
      {"shell", {{"command", "cat a.txt; printf 'bad\\377'; exit 2"}, {"workdir", "app"}}},
      {"show_file", {{"path", "app/a.txt"}}},
      {"read_file", {{"path", "gone.txt"}}},
  });
  ASSERT_EQ(t.results.size(), 6u);
  EXPECT_EQ(t.results[0], "created /workspace/app/a.txt (3 lines)");
  EXPECT_EQ(t.results[1], "edited app/a.txt (1 replacement(s))");
  EXPECT_EQ(t.results[2], "     1\tx\n     2\tz\n     3\t\n");
  EXPECT_EQ(t.results[3], "x\nz\nbad?\n[exit code 2]");
  EXPECT_EQ(t.results[4], "Shown app/a.txt (code). The user sees it as a card; do not repeat its contents.");
  EXPECT_EQ(t.results[5], "error: file not found: no such file");
  // items follow call order, so index 3 is the shell item; its output leaves out the exit-code
  // line that the model's text carries.
  EXPECT_EQ(t.items[0].changes.at(0).kind, "add");
  EXPECT_EQ(t.items[1].changes.at(0).kind, "update");
  EXPECT_EQ(t.items[3].exit_code, 2);
  EXPECT_EQ(t.items[3].output, "x\nz\nbad?");

  // Everything went to the sandbox named after the thread, with the token.
  agent::Thread th;
  th.id = t.thread;
  std::string id = env->ID(th);
  // Only one sandbox was touched, the one env->ID gives for the turn's thread.
  EXPECT_EQ(fake.SandboxIDs(), std::set<std::string>{id});
  std::ifstream f(fake.Workspace(id) + "/app/a.txt");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "x\nz\n");
  for (auto& r : fake.Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer " + fake.Token());

  // The checkpoint call point: before write, edit and shell, not before reads.
  std::string turnID = testing::FinalTurn(t.log).id;
  // Three entries with the same turn id show the call point runs before each changing tool, not
  // once a turn.
  EXPECT_EQ(checkpoints, (std::vector<std::string>{turnID, turnID, turnID}));
}

// Each service failure reaches the model as its tool result prefixed "error: ": a missing file on
// edit, an exec error, and HTTP 500s with their status and body, a failed listing in show_file
// also naming the path. ExecError and FailNext set up the fake before each turn.
TEST_F(RemoteTurns, ServiceFailuresReachTheModel) {
  auto missing = turn({{"edit_file", {{"path", "missing.txt"}, {"old_string", "a"}, {"new_string", "b"}}}});
  EXPECT_EQ(missing.results.at(0), "error: file not found: no such file");
  EXPECT_TRUE(checkpoints.empty());  // nothing changed, so no checkpoint
  fake.ExecError("sandbox is restarting");
  auto t = turn({{"shell", {{"command", "ls"}}}});
  EXPECT_EQ(t.results.at(0), "error: sandbox is restarting");
  fake.FailNext(500, "disk full");
  t = turn({{"write_file", {{"path", "a"}, {"content", "b"}}}});
  EXPECT_EQ(t.results.at(0), "error: sandbox 500: disk full");
  fake.FailNext(500, "listing broke");
  t = turn({{"show_file", {{"path", "sub/a.png"}}}});
  EXPECT_EQ(t.results.at(0), "error: cannot read sub/a.png: sandbox 500: listing broke");
}

// Tool calls toward a service that accepts and then never answers end at
// their limits with an error the model sees, instead of holding the turn.
TEST_F(RemoteTurns, CallsToAStalledServiceEndAtTheirLimits) {
  testing::SilentServer silent;
  auto made = NewRemoteEnv(silent.URL(), fake.Token(), "remote-secret", "preview.test");
  ASSERT_FALSE(made.err);
  auto stalled = made.value;
  // A no-op checkpoint leaves only the tool calls themselves to meet the silent server.
  stalled->checkpoint = [](const base::Ctx&, const std::string&, const std::string&) {};
  // Short limits keep the test quick: file calls end after 300 ms, and shell after its one-second
  // timeout plus the 300 ms grace.
  stalled->file_limit = 300ms;
  stalled->exec_grace = 300ms;
  agent::Options o;
  o.model = model;
  Register(o.tools, stalled);
  // The fixture's harness is drained before h is replaced, as TearDown would do at the end.
  drain();
  h = std::make_unique<testing::Harness>(o);
  auto t = turn({{"read_file", {{"path", "a.txt"}}},
                 {"write_file", {{"path", "a.txt"}, {"content", "x"}}},
                 {"edit_file", {{"path", "a.txt"}, {"old_string", "a"}, {"new_string", "b"}}},
                 {"show_file", {{"path", "a.png"}}},
                 {"shell", {{"command", "ls"}, {"timeout_seconds", 1}}}});
  ASSERT_EQ(t.results.size(), 5u);
  for (auto& r : t.results) EXPECT_TRUE(r.starts_with("error: ")) << r;
  EXPECT_TRUE(silent.WaitClosed(5, 60s)) << "the calls let their connections go";
}

// The probe is a curl command sent to the sandbox, so the test is skipped where curl is missing.
TEST_F(RemoteTurns, PreviewProbesInsideTheSandbox) {
  if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  auto t = turn({{"preview", {{"port", 1999}, {"title", "App"}}}});
  agent::Thread th;
  th.id = t.thread;
  // The public address is https, then the port, a dash, the sandbox id and the preview domain;
  // nothing serves port 1999, so the result adds the warning while the item still carries the url.
  std::string url = "https://1999-" + env->ID(th) + ".preview.test";
  EXPECT_EQ(t.results.at(0), url +
                                 "\nWARNING: nothing answers on port 1999 yet. Check the server log, make sure it "
                                 "binds 0.0.0.0, then call preview again.");
  EXPECT_EQ(t.items.at(0).url, url);
  EXPECT_EQ(t.items.at(0).title, "App");
  auto probe = fake.Requests().back();
  EXPECT_NE(probe.body.find("curl -s -o /dev/null -m 20 -w '%{http_code}' http://127.0.0.1:1999/ || true"),
            std::string::npos)
      << probe.body;
  // curl's own -m 20 stays under the exec timeout of 30 sent in the request body.
  EXPECT_NE(probe.body.find("\"timeout\":30"), std::string::npos);
}

// StallExec makes the fake send one output piece and then hold the stream. The turn must end as
// interrupted within 5 s rather than waiting on the command, and the fake must see its stalled
// stream end.
TEST_F(RemoteTurns, InterruptEndsAStalledCommandAtOnce) {
  fake.StallExec(true);
  model->AddCall("c0", "shell", {{"command", "npm test"}});
  model->AddText("done");
  auto th = h->agent->StartThread(agent::kLocalUserID, "");
  ASSERT_FALSE(th.err);
  agent::TurnInput in;
  in.text = "go";
  auto turn = h->agent->StartTurn(agent::kLocalUserID, th.value.id, in);
  ASSERT_FALSE(turn.err);
  // Wait for the first output piece of the stalled stream, then interrupt.
  ASSERT_TRUE(testing::Eventually([&] {
    auto ev = h->store->Events(agent::kLocalUserID, turn.value.id, 0);
    for (auto& e : ev.events)
      if (ToWire(e.type) == "item.delta" && e.delta == "stalling\n") return true;
    return false;
  }));
  auto start = std::chrono::steady_clock::now();
  // Interrupt answers an Error, so false means the interrupt was accepted.
  ASSERT_FALSE(h->agent->Interrupt(agent::kLocalUserID, turn.value.id));
  auto log = h->Wait(turn.value.id);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ToWire(testing::FinalTurn(log).status), "interrupted");
  EXPECT_TRUE(fake.StallEnded()->WaitFor(5s));
}

// A separate harness routes model replies by task text: the lead spawns a helper, waits for it,
// then reads the file the helper wrote. The read seeing the write and the fake holding a single
// sandbox id show both threads used the lead's sandbox.
TEST_F(RemoteTurns, SubAgentsWorkInTheLeadsSandbox) {
  auto router = std::make_shared<testing::ThreadModel>();
  agent::Options o;
  o.model = router;
  o.sub_agents = true;
  Register(o.tools, env);
  testing::Harness lead(o);
  router->For("lead task")
      .Add({{testing::CallChunk("s1", "spawn_agent", {{"name", "helper"}, {"task", "child task"}}),
             testing::CallChunk("w1", "wait_agents", Json::object())}});
  router->For("lead task").AddCall("r1", "read_file", {{"path", "from-child.txt"}});
  router->For("lead task").AddText("done");
  router->For("child task").AddCall("c1", "write_file", {{"path", "from-child.txt"}, {"content", "hello"}});
  router->For("child task").AddText("written");
  std::string leadID;
  auto log = lead.RunTurn("lead task", "", &leadID);
  EXPECT_EQ(ToWire(testing::FinalTurn(log).status), "completed");
  auto reqs = router->For("lead task").Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().back().text, "     1\thello\n");  // the lead reads what its sub-agent wrote

  agent::Thread th;
  th.id = leadID;
  std::string id = env->ID(th);
  EXPECT_EQ(fake.SandboxIDs(), std::set<std::string>{id});
  EXPECT_EQ(id, HMACHex("remote-secret", "sandbox:" + leadID).substr(0, 20));
  // Waits for this local harness's turn tasks, which the fixture's drain does not cover.
  lead.agent->Wait(10s);
}

}  // namespace
}  // namespace pelmora::sandbox
