// The vusk program in remote mode: the workspace tools of a line-protocol turn
// work in the thread's sandbox of a fake sandbox service, and bad sandbox
// settings stop the start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"
#include "base/text.h"
#include "sandbox/tools.h"
#include "testing/fake_chat.h"
#include "testing/fake_sandbox.h"
#include "testing/process.h"

using namespace pelmora;
using pelmora::testing::Child;

namespace {

namespace fs = std::filesystem;

// Private HOME and configuration folders, and the environment of a normal start.
struct RemoteHome {
  fs::path root;
  // mkdtemp fills in the XXXXXX of tmpl in place and returns that buffer. Only home is created
  // here; the config folder is left for the program to make.
  RemoteHome() {
    char tmpl[] = "/tmp/vusk_remote.XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "home");
  }
  ~RemoteHome() {
    // The error_code overload of remove_all keeps the destructor from throwing when cleanup fails.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Every key gets a value. The sandbox, secret and preview settings are blank, and the tests
  // treat a blank as not set, so a start is in local mode unless more supplies them. Entries in
  // more replace these defaults.
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& more) const {
    std::map<std::string, std::string> e = {{"PELMORA_REPLAY", ""},
                                            {"HOME", (root / "home").string()},
                                            {"XDG_CONFIG_HOME", (root / "config").string()},
                                            {"PELMORA_API", "http://127.0.0.1:9"},
                                            {"DEEPSEEK_API_KEY", "sk-test"},
                                            {"SANDBOX_URL", ""},
                                            {"SANDBOX_TOKEN", ""},
                                            {"PELMORA_SECRET", ""},
                                            {"PREVIEW_DOMAIN", ""}};
    for (const auto& [k, v] : more) e[k] = v;
    return e;
  }
};

// Sends one request and returns its reply; notifications go to events.
base::Json request(Child& c, int id, const std::string& method, const base::Json& params,
                   std::vector<base::Json>& events) {
  // One JSON line goes out with this id. Notification lines (those with "method") are collected,
  // replies with other ids are skipped, and the end of output gives back null.
  c.Write(base::Encode(base::Json{{"id", id}, {"method", method}, {"params", params}}) + "\n");
  for (;;) {
    auto line = c.ReadLine();
    if (!line) return nullptr;
    base::Json j = base::Parse(*line).value;
    if (j.contains("method"))
      events.push_back(j["params"]);
    else if (j["id"] == id)
      return j;
  }
}

// Stops once the last event collected is turn.completed, or when output ends. Replies are dropped,
// and events is returned without being cleared.
std::vector<base::Json> untilCompleted(Child& c, std::vector<base::Json>& events) {
  while (events.empty() || events.back()["type"] != "turn.completed") {
    auto line = c.ReadLine();
    if (!line) break;
    base::Json j = base::Parse(*line).value;
    if (j.contains("method")) events.push_back(j["params"]);
  }
  return events;
}

}  // namespace

TEST(VuskRemote, ToolsWorkInTheThreadsSandbox) {
  RemoteHome h;
  pelmora::testing::FakeSandbox fake;
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  // Three model steps: write notes.md, cat it and exit with 3, then a closing text. The default
  // completion answers the thread's title request.
  chat.Push(pelmora::testing::ChatScript().Call(0, "w", "write_file", {{"path", "notes.md"}, {"content", "# hi\n"}}));
  chat.Push(pelmora::testing::ChatScript().Call(0, "s", "shell", {{"command", "cat notes.md; exit 3"}}));
  chat.Push(pelmora::testing::ChatScript().Text("Done."));
  Child c(VUSK_BINARY, {"app-server"},
          h.env({{"DEEPSEEK_BASE_URL", chat.URL()},
                 {"SANDBOX_URL", fake.URL() + "/"},
                 {"SANDBOX_TOKEN", fake.Token()},
                 {"PELMORA_SECRET", "remote-key"},
                 {"PREVIEW_DOMAIN", "preview.test"}}));
  std::vector<base::Json> events;
  std::string thread = request(c, 1, "thread/start", base::Json::object(), events)["result"]["id"];
  std::string turn = request(c, 2, "turn/start", {{"id", thread}, {"text", "take notes"}}, events)["result"]["id"];
  request(c, 3, "turn/subscribe", {{"turn_id", turn}, {"since", 0}}, events);
  auto log = untilCompleted(c, events);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["turn"]["status"], "completed");
  // Closing standard input ends serving, and the exit code is 0.
  c.CloseStdin();
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_NE(c.Stderr().find("msg=\"sandbox attached\" url=" + fake.URL() + "/"), std::string::npos) << c.Stderr();

  // One sandbox, named by the keyed hash of the thread, reached with the token.
  std::string id = sandbox::HMACHex("remote-key", "sandbox:" + thread).substr(0, 20);
  // Both tool calls landed in one sandbox, the one with the keyed id.
  EXPECT_EQ(fake.SandboxIDs(), std::set<std::string>{id});
  std::ifstream f(fake.Workspace(id) + "/notes.md");
  std::stringstream written;
  written << f.rdbuf();
  EXPECT_EQ(written.str(), "# hi\n");
  for (const auto& r : fake.Requests()) EXPECT_EQ(r.Header("Authorization"), "Bearer " + fake.Token());

  // The model saw the sandbox's results, bash as its shell and the sandbox note after the default prompt.
  base::Json last;
  // Requests that are not streamed are title requests. The last streamed one carries both tool
  // results.
  for (const auto& r : chat.Requests())
    if (r.streamed) last = r.json;
  ASSERT_TRUE(last.is_object());
  std::vector<std::string> results;
  for (const auto& m : last["messages"])
    if (m["role"] == "tool") results.push_back(m["content"]);
  // The shell result is the command's output followed by a blank line and the exit code. "# hi\n"
  // plus exit 3 gives "# hi\n\n[exit code 3]".
  EXPECT_EQ(results, (std::vector<std::string>{"created notes.md (2 lines)", "# hi\n\n[exit code 3]"}));
  std::string system = last["messages"][0]["content"];
  EXPECT_NE(system.find("\n\nYou have your own persistent Linux sandbox (Ubuntu 24.04)"), std::string::npos);
  EXPECT_EQ(system.find("on the user's own computer"), std::string::npos);
  std::string shellDescription;
  for (const auto& t : last["tools"])
    if (t.contains("function") && t["function"]["name"] == "shell") shellDescription = t["function"]["description"];
  // rfind at position 0 tests whether the description starts with this text.
  EXPECT_EQ(shellDescription.rfind("Run a bash command", 0), 0u) << shellDescription;
}

TEST(VuskRemote, BadSandboxSettingsStopTheStart) {
  RemoteHome h;
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {{{"SANDBOX_URL", "http://sandbox.example.com"}, {"SANDBOX_TOKEN", "t"}, {"PELMORA_SECRET", "k"}},
       "err=\"sandbox url http://sandbox.example.com: must be https unless its host is loopback\""},
      {{{"SANDBOX_URL", "https://sandbox.example.com"}, {"SANDBOX_TOKEN", "t"}},
       "err=\"remote mode needs PELMORA_SECRET (the key of sandbox identifiers)\""},
  };
  for (const auto& tc : cases) {
    Child c(VUSK_BINARY, {"app-server"}, h.env(tc.env));
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_NE(c.Stderr().find(tc.err), std::string::npos) << c.Stderr();
  }
  // Replay mode builds the remote environment too, before it looks at the command.
  Child unknown(VUSK_BINARY, {"serve"},
                h.env({{"PELMORA_REPLAY", "1"},
                       {"SANDBOX_URL", "http://127.0.0.1:9"},
                       {"SANDBOX_TOKEN", "t"},
                       {"PELMORA_SECRET", "k"}}));
  // An unknown command still exits with 2, the usage code.
  EXPECT_EQ(unknown.Wait(), 2);
  std::string err = unknown.Stderr();
  // If the attach line is missing, find returns npos, which is the largest value, so the check
  // fails. The loopback http URL is accepted.
  EXPECT_LT(err.find("msg=\"sandbox attached\" url=http://127.0.0.1:9"), err.find("usage:")) << err;
  // One of the two settings alone is local mode.
  Child local(VUSK_BINARY, {"app-server"}, h.env({{"SANDBOX_URL", "http://sandbox.example.com"}}));
  local.CloseStdin();
  EXPECT_EQ(local.Wait(), 0);
  EXPECT_EQ(local.Stderr().find("sandbox attached"), std::string::npos);
}
