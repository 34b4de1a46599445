// End-to-end tests of the vusk program: command line, exec mode and the line
// protocol with the replay model.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "testing/eventually.h"
#include "testing/fake_chat.h"
#include "testing/fake_hosted.h"
#include "testing/files.h"
#include "testing/proc.h"
#include "testing/process.h"

using namespace pelmora;
using pelmora::testing::Child;
using pelmora::testing::ProcStatus;
using namespace std::chrono_literals;

namespace {

using pelmora::testing::Slurp;
const std::string kVusk = VUSK_BINARY;
const std::map<std::string, std::string> kReplayEnv = {{"PELMORA_REPLAY", "1"},
                                                       {"XDG_CONFIG_HOME", "/tmp/vusk-test-config"}};
const char* kUsage = "usage:\n  vusk exec \"prompt\"\n  vusk app-server [--listen addr] [--origins list]\n";

// A vusk app-server with helpers for requests and events.
struct Session {
  explicit Session(const std::map<std::string, std::string>& env = kReplayEnv) : child(kVusk, {"app-server"}, env) {}
  // Through another program that ends by starting vusk (a shell setting limits first).
  Session(const std::string& path, const std::vector<std::string>& args, const std::map<std::string, std::string>& env)
      : child(path, args, env) {}
  Child child;
  std::vector<base::Json> events;
  int next_id = 1;

  base::Json request(const std::string& method, const base::Json& params = base::Json::object()) {
    int id = next_id++;
    base::Json req = {{"id", id}, {"method", method}, {"params", params}};
    child.Write(base::Encode(req) + "\n");
    for (;;) {
      auto line = child.ReadLine();
      if (!line) return nullptr;
      base::Json j = base::Parse(*line).value;
      if (j.contains("method")) {
        events.push_back(j["params"]);
        continue;
      }
      if (j["id"] == id) return j;
    }
  }
  // Reads notifications until turn.completed arrives; returns those seen.
  std::vector<base::Json> untilCompleted() {
    for (;;) {
      if (!events.empty() && events.back()["type"] == "turn.completed") break;
      auto line = child.ReadLine();
      if (!line) break;
      base::Json j = base::Parse(*line).value;
      if (j.contains("method")) events.push_back(j["params"]);
    }
    auto out = events;
    events.clear();
    return out;
  }
  std::string startTurn(const std::string& text) {
    base::Json th = request("thread/start")["result"];
    base::Json turn = request("turn/start", {{"id", th["id"]}, {"text", text}})["result"];
    return turn["id"];
  }
  // Runs one turn in a new thread to its end; the turn record of turn.completed (null when none came).
  base::Json runTurn(const std::string& text) {
    std::string id = startTurn(text);
    request("turn/subscribe", {{"turn_id", id}, {"since", 0}});
    auto log = untilCompleted();
    return log.empty() ? base::Json() : log.back()["turn"];
  }
};

namespace fs = std::filesystem;

// A private HOME and configuration folder for the program, removed afterwards.
struct Home {
  fs::path root;
  Home() {
    char tmpl[] = "/tmp/vusk_test.XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "home");
  }
  ~Home() { fs::remove_all(root); }
  fs::path home() const { return root / "home"; }
  fs::path config() const { return root / "config" / "Pelmora"; }
  // The environment of a normal (not replay) start with these folders.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more) const {
    std::map<std::string, std::string> e = {
        {"PELMORA_REPLAY", ""},   {"HOME", home().string()}, {"XDG_CONFIG_HOME", (root / "config").string()},
        {"DEEPSEEK_API_KEY", ""}, {"DEEPSEEK_BASE_URL", ""}, {"SANDBOX_URL", ""},
        {"SANDBOX_TOKEN", ""}};
    for (auto& [k, v] : more) e[k] = v;
    return e;
  }
};

// True while the process runs (a zombie counts as ended).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Waits (up to a minute unless told) for pred.
template <class F>
bool eventually(F pred, std::chrono::seconds limit = pelmora::testing::kPatience) {
  return pelmora::testing::Eventually(pred, limit);
}

// The text of the last user message of the first turn step (a streamed request).
std::string lastUserText(const std::vector<pelmora::testing::ChatRequest>& reqs) {
  std::string text;
  for (const auto& r : reqs) {
    if (!r.streamed) continue;  // a title request
    for (const auto& m : r.json["messages"])
      if (m["role"] == "user" && m["content"].is_string()) text = m["content"];
    break;
  }
  return text;
}

std::vector<std::string> kinds(const std::vector<base::Json>& log) {
  std::vector<std::string> out;
  for (const auto& e : log) {
    if (e["type"] == "item.delta") continue;
    std::string k = e["type"];
    if (e.contains("item")) k += ":" + std::string(e["item"]["type"]);
    out.push_back(k);
  }
  return out;
}
}  // namespace

TEST(Vusk, UsageAndExitCodes) {
  {
    Child c(kVusk, {});
    EXPECT_EQ(c.Wait(), 2);
    EXPECT_EQ(c.Stderr(), kUsage);
  }
  {
    Child c(kVusk, {"serve"}, kReplayEnv);
    EXPECT_EQ(c.Wait(), 2);
    EXPECT_NE(c.Stderr().find(kUsage), std::string::npos);
  }
  {
    Child c(kVusk, {"exec", "  ", " "}, kReplayEnv);
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_NE(c.Stderr().find("level=ERROR msg=vusk err=\"prompt is empty\""), std::string::npos);
  }
  // A hosted service address that may not be used is refused where it would be
  // used, not at start: an unknown command still gets the usage text and a
  // start in replay mode serves.
  auto insecure = kReplayEnv;
  insecure["PELMORA_API"] = "http://hosted.example.com";
  {
    Child c(kVusk, {}, insecure);
    EXPECT_EQ(c.Wait(), 2);
  }
  {
    Child c(kVusk, {"serve"}, insecure);
    EXPECT_EQ(c.Wait(), 2);
    EXPECT_NE(c.Stderr().find(kUsage), std::string::npos) << c.Stderr();
  }
  {
    Child c(kVusk, {"app-server"}, insecure);
    c.CloseStdin();
    EXPECT_EQ(c.Wait(), 0) << c.Stderr();
    EXPECT_EQ(c.Stderr().find("level=ERROR"), std::string::npos) << c.Stderr();
  }
  {
    // Standard input that cannot be read ends stdio mode with an error.
    Child c("/bin/sh", {"-c", "exec \"$0\" app-server < /", kVusk}, kReplayEnv);
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_NE(c.Stderr().find("level=ERROR msg=vusk err="), std::string::npos) << c.Stderr();
  }
  // Option errors and help requests: the parser's text, the option list, then the error record.
  struct OptionCase {
    std::vector<std::string> args;
    std::string message;  // printed before the option list; empty for help
    std::string err;
  };
  std::vector<OptionCase> cases = {
      {{"app-server", "--port", "1"}, "flag provided but not defined: -port\n", "flag provided but not defined: -port"},
      {{"app-server", "-listen"}, "flag needs an argument: -listen\n", "flag needs an argument: -listen"},
      {{"app-server", "-h"}, "", "flag: help requested"},
      {{"app-server", "--help"}, "", "flag: help requested"},
  };
  for (const auto& oc : cases) {
    Child c(kVusk, oc.args, kReplayEnv);
    EXPECT_EQ(c.Wait(), 1) << oc.args[1];
    std::string err = c.Stderr();
    EXPECT_EQ(err.rfind(oc.message + "Usage of app-server:\n  -listen string\n", 0), 0u) << err;
    EXPECT_NE(err.find("level=ERROR msg=vusk err=\"" + oc.err + "\""), std::string::npos) << err;
  }
}

TEST(Vusk, StdioServingOutlivesSignalsAndEndsWithItsInput) {
  // Options before the first non-option are taken; the rest is ignored.
  Child c(kVusk, {"app-server", "-origins=http://a", "serve", "--bogus"}, kReplayEnv);
  auto request = [&](int id) {
    c.Write("{\"id\":" + std::to_string(id) + ",\"method\":\"thread/list\"}\n");
    auto line = c.ReadLine();
    return line ? *line : std::string("(no answer)");
  };
  EXPECT_EQ(request(1), R"({"id":1,"result":{"threads":[]}})");
  c.Signal(SIGTERM);
  c.Signal(SIGINT);
  // A signal does not end the read loop.
  EXPECT_EQ(request(2), R"({"id":2,"result":{"threads":[]}})");
  c.CloseStdin();
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_EQ(c.Stderr().find("level=ERROR"), std::string::npos) << c.Stderr();
}

TEST(Vusk, ExecPrintsTheReplayTurn) {
  Child c(kVusk, {"exec", "hello"}, kReplayEnv);
  std::string out = c.ReadAll();
  EXPECT_EQ(c.Wait(), 0);
  const std::string want =
      "\n[thinking] Look at the project layout, find the entry file, make the smallest change and explain it."
      "\nSure, let me look at the project first."
      "\n$ ls\nREADME.md\napp/\ncomponents/\npackage.json\npublic/\n"
      "\n[update] app/page.tsx\n@@ -1,5 +1,6 @@\n export default function Page() {\n   return (\n     <main>\n"
      "+      <h1>Hello Pelmora</h1>\n     </main>\n   )\n }\n"
      "\n[search] Next.js 16 metadata\n"
      "  - Functions: generateMetadata | Next.js "
      "https://nextjs.org/docs/app/api-reference/functions/generate-metadata\n"
      "  - Optimizing: Metadata | Next.js "
      "https://nextjs.org/docs/app/building-your-application/optimizing/metadata\n"
      "\nDone. I added a heading in `app/page.tsx` and checked the docs.\n\n- Changed: 1 file\n- Command: `ls`\n\n"
      "This is **M0 replay mode**: commands and edits are demo data. Real execution starts in M2 (sandbox)."
      "\n\n[completed]\n";
  ASSERT_EQ(out.substr(0, want.size()), want);
  // Replay steps are metered by estimate, so a usage line may follow.
  std::string rest = out.substr(want.size());
  EXPECT_TRUE(
      rest.empty() ||
      std::regex_match(
          rest,
          std::regex(R"(\[[\w.-]+\] input \d+ \(cached \d+\) output \d+ \(reasoning \d+\) = \d+\.\d\d credits\n)")))
      << rest;
}

TEST(Vusk, ExecInterruptedBySignalStillPrintsTheEnd) {
  Child c(kVusk, {"exec", "hello"}, kReplayEnv);
  for (;;) {
    auto line = c.ReadLine();
    ASSERT_TRUE(line);
    if (*line == "$ ls") break;
  }
  c.Signal(SIGINT);
  std::string rest = c.ReadAll();
  EXPECT_EQ(c.Wait(), 0);
  EXPECT_NE(rest.find("\n\n[interrupted]\n"), std::string::npos) << rest;
}

TEST(Vusk, LineProtocolTurnLog) {
  Session s;
  std::string turn = s.startTurn("hello");
  EXPECT_EQ(s.request("turn/subscribe", {{"turn_id", turn}, {"since", 0}})["result"], base::Json::object());
  auto log = s.untilCompleted();
  ASSERT_FALSE(log.empty());
  std::map<std::string, int> started, completed;
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["seq"], static_cast<int64_t>(i + 1));
    if (log[i]["type"] == "item.started") ++started[log[i]["item"]["id"]];
    if (log[i]["type"] == "item.completed") ++completed[log[i]["item"]["id"]];
  }
  EXPECT_EQ(started, completed);
  for (const auto& [id, n] : started) EXPECT_EQ(n, 1);
  EXPECT_EQ(kinds(log),
            (std::vector<std::string>{
                "turn.started", "item.started:user_message", "item.completed:user_message", "item.started:reasoning",
                "item.completed:reasoning", "item.started:agent_message", "item.completed:agent_message",
                "item.started:command", "item.completed:command", "item.started:file_change",
                "item.completed:file_change", "item.started:web_search", "item.completed:web_search",
                "item.started:agent_message", "item.completed:agent_message", "turn.completed"}));
  EXPECT_EQ(log.back()["turn"]["status"], "completed");

  // Subscribing again from the middle replays the rest of the log.
  int64_t n = static_cast<int64_t>(log.size());
  s.request("turn/subscribe", {{"turn_id", turn}, {"since", n - 3}});
  auto tail = s.untilCompleted();
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0]["seq"], n - 2);
}

// After a signal the line protocol goes on serving until its input ends; a
// subscription made then still writes the events logged after since.
TEST(Vusk, SubscribeAfterASignalStillWritesTheLoggedEvents) {
  Session s;
  std::string turn = s.startTurn("hello");
  s.request("turn/subscribe", {{"turn_id", turn}, {"since", 0}});
  auto log = s.untilCompleted();
  ASSERT_FALSE(log.empty());
  const int64_t n = static_cast<int64_t>(log.size());
  s.child.Signal(SIGTERM);
  std::this_thread::sleep_for(300ms);  // the signal is taken on a thread of its own
  for (int64_t since : {int64_t{0}, n - 3}) {
    SCOPED_TRACE(since);
    EXPECT_EQ(s.request("turn/subscribe", {{"turn_id", turn}, {"since", since}})["result"], base::Json::object());
    auto again = s.untilCompleted();
    ASSERT_EQ(static_cast<int64_t>(again.size()), n - since);
    for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i], log[since + i]);
  }
  // Past the end: an empty object and no line; the next reply is the next line.
  EXPECT_EQ(s.request("turn/subscribe", {{"turn_id", turn}, {"since", n}})["result"], base::Json::object());
  EXPECT_EQ(s.request("thread/list")["result"]["threads"].size(), 1u);
  EXPECT_TRUE(s.events.empty());
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}

TEST(Vusk, SubscribeFollowsLiveTurnAndInterruptFailsCommand) {
  Session s;
  std::string turn = s.startTurn("hello");
  s.request("turn/subscribe", {{"turn_id", turn}, {"since", 0}});
  // Wait for the command to start, then interrupt it.
  bool sawCommand = false;
  while (!sawCommand) {
    auto line = s.child.ReadLine();
    ASSERT_TRUE(line);
    base::Json j = base::Parse(*line).value;
    ASSERT_TRUE(j.contains("method"));
    s.events.push_back(j["params"]);
    sawCommand = j["params"]["type"] == "item.started" && j["params"]["item"]["type"] == "command";
  }
  EXPECT_EQ(s.request("turn/interrupt", {{"turn_id", turn}})["result"], base::Json::object());
  auto log = s.untilCompleted();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["turn"]["status"], "interrupted");
  std::string commandStatus;
  for (const auto& e : log)
    if (e["type"] == "item.completed" && e["item"]["type"] == "command") commandStatus = e["item"]["status"];
  EXPECT_EQ(commandStatus, "failed");
}

TEST(Vusk, OverlongLineIsAnsweredAndServingGoesOn) {
  Session s;
  std::string big = "{\"id\":1,\"method\":\"thread/list\",\"params\":{\"title\":\"";
  big += std::string((4u << 20) - big.size(), 'x');
  big += "\"}}\n";
  s.child.Write(big);
  auto line = s.child.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"error":{"code":"invalid_request"},"id":null})");
  s.next_id = 2;
  EXPECT_EQ(s.request("thread/list")["result"]["threads"], base::Json::array());
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}

TEST(Vusk, DeeplyNestedLinesAreRefusedAndServingGoesOn) {
  Session s;
  std::string deep = std::string(70000, '[') + std::string(70000, ']');
  for (const std::string& line : {"{\"id\":1,\"method\":\"thread/list\",\"params\":" + deep + "}",
                                  "{\"id\":" + deep + ",\"method\":\"thread/list\"}"}) {
    s.child.Write(line + "\n");
    auto reply = s.child.ReadLine();
    ASSERT_TRUE(reply) << s.child.Stderr();
    EXPECT_EQ(*reply, R"({"error":{"code":"invalid_request"},"id":null})");
  }
  s.next_id = 2;
  EXPECT_EQ(s.request("thread/list")["result"]["threads"], base::Json::array());
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}

// A NUL byte does not end a request line early: the rest is trailing text,
// so the line is refused whole and nothing of it runs.
TEST(Vusk, NulInsideALineIsTrailingTextAndNothingOfTheLineRuns) {
  using namespace std::string_literals;
  Session s;
  for (const std::string& line : {"{\"id\":2,\"method\":\"thread/list\"}\0garbage"s,
                                  "{\"id\":7,\"method\":\"thread/start\"}\0{\"id\":8,\"method\":\"thread/start\"}"s,
                                  "{\"id\":9,\"method\":\"thread/start\"}\0"s,
                                  "{\"id\":10,\"method\":\"thread/start\",\"params\":{\"title\":\"a\0b\"}}"s}) {
    SCOPED_TRACE(::testing::PrintToString(line));
    s.child.Write(line + "\n");
    auto reply = s.child.ReadLine();
    ASSERT_TRUE(reply) << s.child.Stderr();
    EXPECT_EQ(*reply, R"({"error":{"code":"invalid_request"},"id":null})");
  }
  s.next_id = 11;
  EXPECT_EQ(s.request("thread/list")["result"]["threads"], base::Json::array());  // no thread was started
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}

TEST(Vusk, PlainHttpHostedAddressIsRefusedOnlyWhereItIsUsed) {
  // Replay mode and an own model key never use the hosted service: they start.
  // Nothing is sent: the address is refused before any connection.
  Home h;
  for (auto more :
       std::vector<std::map<std::string, std::string>>{{{"PELMORA_REPLAY", "1"}}, {{"DEEPSEEK_API_KEY", "sk-own"}}}) {
    more["PELMORA_API"] = "http://hosted.example.com";
    Session s(h.env(more));
    EXPECT_EQ(s.request("thread/list")["result"]["threads"], base::Json::array()) << s.child.Stderr();
    base::Json sent = s.request("auth/send_code", {{"phone", "+1"}});
    EXPECT_EQ(sent["error"]["code"], "internal") << sent;
    s.request("auth/send_code", {{"phone", "+1"}});
    s.child.CloseStdin();
    EXPECT_EQ(s.child.Wait(), 0);
    std::string log = s.child.Stderr();
    size_t first = log.find("hosted service address refused");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("hosted service address refused", first + 1), std::string::npos) << log;  // logged once
  }
}

TEST(Vusk, SignInServesTheModelProxyAndSurvivesARestart) {
  Home h;
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  pelmora::testing::FakeHosted hosted;
  hosted.ProxyChat(chat.URL());
  fs::path proj = h.root / "work" / "proj";
  fs::create_directories(proj);
  // Without an own key (blanks count as none) DEEPSEEK_BASE_URL is not used:
  // every model call goes to the hosted proxy.
  auto env =
      h.env({{"PELMORA_API", hosted.URL() + "/"}, {"DEEPSEEK_API_KEY", " \t "}, {"DEEPSEEK_BASE_URL", chat.URL()}});
  auto proxied = [&] { return hosted.RequestsTo("/v1/llm/chat/completions"); };
  auto runTurn = [](Session& s, const base::Json& threadParams, const std::string& text) {
    base::Json th = s.request("thread/start", threadParams)["result"];
    base::Json turn = s.request("turn/start", {{"id", th["id"]}, {"text", text}})["result"];
    s.request("turn/subscribe", {{"turn_id", turn["id"]}, {"since", 0}});
    auto log = s.untilCompleted();
    return log.empty() ? base::Json() : log.back()["turn"];
  };
  {
    Session s(env);
    // Signed out, a turn fails without reaching any model.
    EXPECT_EQ(runTurn(s, base::Json::object(), "hi")["status"], "failed");
    EXPECT_TRUE(proxied().empty());
    EXPECT_TRUE(chat.Requests().empty());

    EXPECT_EQ(s.request("auth/send_code", {{"phone", " +8613800000000 "}})["result"], base::Json::object());
    EXPECT_EQ(s.request("auth/verify", {{"phone", "+8613800000000"}, {"code", "000000"}})["error"]["code"],
              "invalid_code");
    base::Json v = s.request("auth/verify", {{"phone", "+8613800000000"}, {"code", "123456"}});
    ASSERT_EQ(v["result"]["signed_in"], true) << v.dump();
    EXPECT_EQ(v["result"]["api"], hosted.URL());

    std::string pid = s.request("folder/open", {{"path", proj.string()}})["result"]["id"];
    chat.Push(pelmora::testing::ChatScript().Text("Hello through the proxy").Usage(100, 10));
    base::Json turn = runTurn(s, {{"project_id", pid}}, "hello");
    EXPECT_EQ(turn["status"], "completed") << turn.dump();
    ASSERT_FALSE(proxied().empty());
    for (const auto& r : proxied()) EXPECT_EQ(r.Header("Authorization"), "Bearer at-1");
    ASSERT_FALSE(chat.Requests().empty());
    EXPECT_EQ(lastUserText(chat.Requests()), "hello");
    EXPECT_EQ(hosted.Refreshes(), 0);
    s.child.CloseStdin();
    EXPECT_EQ(s.child.Wait(), 0);
  }
  std::string stored = Slurp(h.config() / "session.json");
  EXPECT_EQ(stored.rfind("{\"refresh_token\":\"rt-1\"", 0), 0u) << stored;
  EXPECT_EQ(stored.find("at-1"), std::string::npos);
  EXPECT_EQ(Slurp(h.config() / "folders.json"), "[\n  \"" + proj.string() + "\"\n]");
  {
    // A new start: still signed in, the folder back as a project; the first
    // model call renews the access token from the stored refresh token.
    Session s(env);
    base::Json st = s.request("auth/status")["result"];
    EXPECT_EQ(st["signed_in"], true);
    EXPECT_EQ(st["user"]["id"], "user-1");
    base::Json folders = s.request("folder/list")["result"]["folders"];
    ASSERT_EQ(folders.size(), 1u) << folders.dump();
    EXPECT_EQ(folders[0]["path"], proj.string());
    std::string pid = folders[0]["project_id"];
    EXPECT_EQ(s.request("folder/open", {{"path", proj.string() + "/"}})["result"]["id"], pid);

    size_t before = proxied().size();
    chat.Push(pelmora::testing::ChatScript().Text("Again").Usage(100, 10));
    EXPECT_EQ(runTurn(s, {{"project_id", pid}}, "again")["status"], "completed");
    auto all = proxied();
    ASSERT_GT(all.size(), before);
    for (size_t i = before; i < all.size(); ++i) EXPECT_EQ(all[i].Header("Authorization"), "Bearer at-2");
    EXPECT_EQ(hosted.Refreshes(), 1);
    // The provider behind the proxy never sees the user's token.
    for (const auto& r : chat.Requests()) EXPECT_EQ(r.Header("Authorization"), "");

    EXPECT_EQ(s.request("auth/logout")["result"], base::Json::object());
    EXPECT_EQ(hosted.LoggedOut(), std::vector<std::string>{"rt-1"});
    EXPECT_FALSE(fs::exists(h.config() / "session.json"));
    s.child.CloseStdin();
    EXPECT_EQ(s.child.Wait(), 0);
    EXPECT_EQ(s.child.Stderr().find("rt-1"), std::string::npos);
    EXPECT_EQ(s.child.Stderr().find("at-"), std::string::npos);
  }
}

// Counts the model reports outside 0..2^53 are no usage at all: the step is
// metered by estimate. Counts inside it are kept, and what they cost
// saturates rather than wrapping round to nothing.
TEST(Vusk, ModelUsageOutOfRangeIsEstimatedAndCostsSaturate) {
  Home h;
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  const int64_t kMax = std::numeric_limits<int64_t>::max(), k53 = int64_t{1} << 53;
  struct Case {
    const char* name;
    int64_t prompt, completion, hit, miss, reasoning;
    bool estimated = true;
  } cases[] = {
      {"near 2^63", kMax, kMax, kMax - 1, 1, kMax},    {"all at 2^63-1", kMax, kMax, kMax, kMax, kMax},
      {"negative", -1000, -20, -5, -995, -1},          {"one negative", 1000, 20, 0, 1000, -3},
      {"just above 2^53", k53 + 1, 10, 0, k53 + 1, 0}, {"at 2^53", k53, k53, 0, k53, 0, false},
  };
  Session s(h.env(
      {{"DEEPSEEK_API_KEY", "sk-test"}, {"DEEPSEEK_BASE_URL", chat.URL()}, {"PELMORA_API", "http://127.0.0.1:9"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chat.Push(
        pelmora::testing::ChatScript().Text("Hello there").Usage(c.prompt, c.completion, c.hit, c.miss, c.reasoning));
    std::string turn = s.startTurn("hello");
    s.request("turn/subscribe", {{"turn_id", turn}, {"since", 0}});
    auto log = s.untilCompleted();
    ASSERT_FALSE(log.empty()) << s.child.Stderr();
    const base::Json& u = log.back()["turn"]["usage"];
    ASSERT_TRUE(u.is_object()) << log.back();
    EXPECT_EQ(u.value("estimated", false), c.estimated) << u;
    // An estimate (system text and tool list included) or the count given, plus
    // the thread title request, which is metered into the turn too.
    const int64_t base = c.estimated ? 0 : k53;
    for (const char* k : {"input_tokens", "cached_tokens", "output_tokens", "reasoning_tokens"}) {
      ASSERT_TRUE(u[k].is_number_integer()) << k << " " << u;
      EXPECT_GE(u[k].get<int64_t>(), 0) << k << " " << u;
      EXPECT_LE(u[k].get<int64_t>(), base + 100000) << k << " " << u;
    }
    EXPECT_GT(u["input_tokens"].get<int64_t>(), base) << u;
    EXPECT_GT(u["credits"].get<double>(), 0) << u;
  }
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}

// A finished turn with one 32 MB answer holds it about once: the packed log
// and the saved messages share it, and what the turn used on the way is
// given back.
TEST(Vusk, AFinishedLargeAnswerIsHeldAboutOnce) {
  Home h;
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  const std::string piece = std::string((1u << 20) - 1, 'x') + "\n";
  const long answerKB = 32 << 10;
  pelmora::testing::ChatScript script;
  for (int i = 0; i < 32; ++i) script.Text(piece);
  script.Usage(1000, 20);
  chat.Push(std::move(script));
  // The cap of one answer (64 MiB) is raised past it.
  Session s(h.env({{"DEEPSEEK_API_KEY", "sk-test"},
                   {"DEEPSEEK_BASE_URL", chat.URL()},
                   {"PELMORA_API", "http://127.0.0.1:9"},
                   {"PELMORA_TEST_ANSWER_CAP", std::to_string(answerKB << 11)}}));
  ASSERT_TRUE(s.request("thread/list")["result"].is_object());
  const long before = ProcStatus(s.child.pid(), "VmRSS");
  std::string turn = s.startTurn("hello");
  // 32 MB through the chat stream: on a busy machine this takes a while.
  ASSERT_TRUE(eventually(
      [&] {
        base::Json threads = s.request("thread/list")["result"]["threads"];
        return threads.size() == 1 && !threads[0].value("running", true);
      },
      120s))
      << s.child.Stderr();
  // Settled: the packing and the turn's last tasks are done within seconds.
  long grown = 0;
  bool once = eventually([&] {
    grown = ProcStatus(s.child.pid(), "VmRSS") - before;
    return grown < answerKB * 3 / 2;
  });
  EXPECT_TRUE(once) << "resident memory grew by " << grown << " kB for an answer of " << answerKB << " kB";
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}

// Follows a turn's events until its answer's deltas reach `bytes` or the turn
// ends; returns the delta bytes seen.
size_t followAnswer(Session& s, size_t bytes) {
  size_t seen = 0;
  while (seen < bytes) {
    auto line = s.child.ReadLine(60s);
    if (!line) break;
    base::Json j = base::Parse(*line).value;
    if (!j.contains("method")) continue;
    const base::Json& e = j["params"];
    if (e["type"] == "item.delta") {
      seen += e.value("delta", std::string()).size();
      continue;  // the deltas are not kept: the test holds no copy of the answer
    }
    s.events.push_back(e);
    if (e["type"] == "turn.completed") break;
  }
  return seen;
}

// Waits until the resident memory of pid has grown by less than 1.5 times
// bytes since before (kB); grown is the last growth seen.
bool heldAboutOnce(pid_t pid, long before, size_t bytes, long& grown) {
  return eventually([&] {
    grown = ProcStatus(pid, "VmRSS") - before;
    return grown < static_cast<long>(bytes / 1024) * 3 / 2;
  });
}

// A streamed answer that is still streaming is held about once (not once
// in the log, once in the folded item and once more in the engine), and an
// interrupt ends the turn with what was streamed, held about once again.
TEST(Vusk, AStreamingAnswerIsHeldOnceAndAnInterruptEndsIt) {
  Home h;
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  const std::string piece = std::string((1u << 20) - 1, 'y') + "\n";
  const int pieces = 48;
  const size_t answer = piece.size() * pieces;
  pelmora::testing::ChatScript script;
  for (int i = 0; i < pieces; ++i) script.Text(piece);
  script.Stall();
  chat.Push(std::move(script));
  Session s(h.env(
      {{"DEEPSEEK_API_KEY", "sk-test"}, {"DEEPSEEK_BASE_URL", chat.URL()}, {"PELMORA_API", "http://127.0.0.1:9"}}));
  ASSERT_TRUE(s.request("thread/list")["result"].is_object());
  const long before = ProcStatus(s.child.pid(), "VmRSS");
  std::string turn = s.startTurn("hello");
  s.request("turn/subscribe", {{"turn_id", turn}, {"since", 0}});
  ASSERT_EQ(followAnswer(s, answer), answer) << s.child.Stderr();
  // All of it streamed, the stream held open: about once in memory.
  long grown = 0;
  EXPECT_TRUE(heldAboutOnce(s.child.pid(), before, answer, grown))
      << "resident memory grew by " << grown << " kB while streaming " << answer / 1024 << " kB";

  EXPECT_EQ(s.request("turn/interrupt", {{"turn_id", turn}})["result"], base::Json::object());
  auto log = s.untilCompleted();
  ASSERT_FALSE(log.empty()) << s.child.Stderr();
  EXPECT_EQ(log.back()["turn"]["status"], "interrupted");
  std::string status;
  size_t kept = 0;
  for (const auto& e : log)
    if (e["type"] == "item.completed" && e["item"]["type"] == "agent_message") {
      status = e["item"]["status"];
      kept = e["item"].value("text", std::string()).size();
    }
  EXPECT_EQ(status, "failed");
  EXPECT_EQ(kept, answer);
  // Ended, the turn holds its answer about once too.
  EXPECT_TRUE(heldAboutOnce(s.child.pid(), before, answer, grown))
      << "resident memory grew by " << grown << " kB after an interrupted answer of " << answer / 1024 << " kB";
  chat.Release();
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}

// One answer is capped: past the cap the turn fails as a model error and
// keeps the answer up to the cap.
// The test build lowers the cap through PELMORA_TEST_ANSWER_CAP.
TEST(Vusk, AnAnswerPastTheCapFailsTheTurnAndKeepsTheCappedText) {
  Home h;
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  const size_t cap = 3u << 20;
  struct Case {
    const char* name;
    size_t pieceBytes;
    int pieces;
    std::string status, error;
    size_t kept;
  } cases[] = {
      {"at the cap", 1u << 20, 3, "completed", "", cap},
      {"past the cap in one piece", 5u << 20, 1, "failed", "model_error", cap},
      {"past the cap over many pieces", 300u << 10, 20, "failed", "model_error", cap},
  };
  Session s(h.env({{"DEEPSEEK_API_KEY", "sk-test"},
                   {"DEEPSEEK_BASE_URL", chat.URL()},
                   {"PELMORA_API", "http://127.0.0.1:9"},
                   {"PELMORA_TEST_ANSWER_CAP", std::to_string(cap)}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelmora::testing::ChatScript script;
    for (int i = 0; i < c.pieces; ++i) script.Text(std::string(c.pieceBytes, 'z'));
    script.Usage(1000, 20);
    chat.Push(std::move(script));
    base::Json th = s.request("thread/start")["result"];
    std::string turn = s.request("turn/start", {{"id", th["id"]}, {"text", "hello"}})["result"]["id"];
    s.request("turn/subscribe", {{"turn_id", turn}, {"since", 0}});
    followAnswer(s, SIZE_MAX);
    ASSERT_FALSE(s.events.empty()) << s.child.Stderr();
    const base::Json fin = s.events.back();
    ASSERT_EQ(fin["type"], "turn.completed");
    EXPECT_EQ(fin["turn"]["status"], c.status);
    EXPECT_EQ(fin["turn"].value("error", std::string()), c.error);
    size_t kept = 0;
    for (const auto& e : s.events)
      if (e["type"] == "item.completed" && e["item"]["type"] == "agent_message")
        kept = e["item"].value("text", std::string()).size();
    EXPECT_EQ(kept, c.kept);
    s.events.clear();
  }
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}

TEST(Vusk, ExecModelSettings) {
  Home h;
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  {
    // An own key (trimmed) goes straight to DEEPSEEK_BASE_URL; the words after exec form the prompt.
    chat.Push(pelmora::testing::ChatScript().Text("Hi there").Usage(1000, 20));
    Child c(kVusk, {"exec", "hello", "world"},
            h.env({{"DEEPSEEK_API_KEY", " sk-own \n"},
                   {"DEEPSEEK_BASE_URL", chat.URL()},
                   {"PELMORA_API", "http://127.0.0.1:9"}}));
    std::string out = c.ReadAll();
    EXPECT_EQ(c.Wait(), 0) << c.Stderr();
    EXPECT_TRUE(std::regex_match(
        out,
        std::regex(
            R"(\nHi there\n\n\[completed\]\n\[[\w.-]+\] input \d+ \(cached 0\) output \d+ \(reasoning 0\) = \d+\.\d\d credits\n)")))
        << out;
    auto reqs = chat.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-own");
    EXPECT_EQ(lastUserText(reqs), "hello world");
  }
  {
    // No own key and no sign-in: the turn fails, and exec still ends normally.
    size_t before = chat.Requests().size();
    pelmora::testing::FakeHosted hosted;
    Child c(kVusk, {"exec", "hello"}, h.env({{"DEEPSEEK_BASE_URL", chat.URL()}, {"PELMORA_API", hosted.URL()}}));
    std::string out = c.ReadAll();
    EXPECT_EQ(c.Wait(), 0) << c.Stderr();
    EXPECT_TRUE(out.ends_with("\n\n[failed]\n")) << out;
    EXPECT_EQ(chat.Requests().size(), before);
    EXPECT_TRUE(hosted.Requests().empty());
  }
}

// The shared libraries a running process has mapped.
std::set<std::string> mappedLibraries(pid_t pid) {
  std::set<std::string> out;
  std::istringstream maps(Slurp("/proc/" + std::to_string(pid) + "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    size_t k = line.find('/');
    if (k != std::string::npos && line.find(".so", k) != std::string::npos) out.insert(line.substr(k));
  }
  return out;
}

TEST(Vusk, AModelTurnLoadsNoFurtherLibrary) {
  Home h;
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  chat.Push(pelmora::testing::ChatScript().Text("Hello").Usage(100, 10));
  Session s(
      h.env({{"DEEPSEEK_API_KEY", "sk"}, {"DEEPSEEK_BASE_URL", chat.URL()}, {"PELMORA_API", "http://127.0.0.1:9"}}));
  ASSERT_TRUE(s.request("thread/list").contains("result"));
  auto atStart = mappedLibraries(s.child.pid());
  std::string turn = s.startTurn("hello");
  s.request("turn/subscribe", {{"turn_id", turn}, {"since", 0}});
  auto log = s.untilCompleted();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["turn"]["status"], "completed") << log.back().dump();
  ASSERT_TRUE(chat.WaitRequests(1));
  // The model's stream is carried by the HTTP stack the program serves with.
  auto after = mappedLibraries(s.child.pid());
  for (const auto& lib : after) {
    EXPECT_EQ(lib.find("libcurl"), std::string::npos) << lib;
    EXPECT_TRUE(atStart.count(lib)) << "mapped by the turn: " << lib;
  }
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}

TEST(Vusk, EndOfInputStopsBackgroundJobsAndAKillLeavesThem) {
  Home h;
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  auto env =
      h.env({{"DEEPSEEK_API_KEY", "sk"}, {"DEEPSEEK_BASE_URL", chat.URL()}, {"PELMORA_API", "http://127.0.0.1:9"}});
  fs::path pidFile = h.home() / "Pelmora" / "job.pid";
  // Starts a background job through the shell tool and answers its process id.
  auto startJob = [&](Session& s) -> pid_t {
    fs::remove(pidFile);
    chat.Push(pelmora::testing::ChatScript().Call(
        0, "call_1", "shell", {{"command", "echo $$ > job.pid; exec sleep 300"}, {"background", true}}));
    chat.Push(pelmora::testing::ChatScript().Text("Started."));
    std::string turn = s.startTurn("start the job");
    s.request("turn/subscribe", {{"turn_id", turn}, {"since", 0}});
    auto log = s.untilCompleted();
    EXPECT_FALSE(log.empty() || log.back()["turn"]["status"] != "completed");
    pid_t pid = 0;
    eventually([&] {
      std::string t = Slurp(pidFile);
      if (t.empty() || t.back() != '\n') return false;
      pid = std::stoi(t);
      return true;
    });
    return pid;
  };
  pid_t stopped = 0, kept = 0;
  {
    Session s(env);
    stopped = startJob(s);
    ASSERT_GT(stopped, 0);
    EXPECT_TRUE(alive(stopped));
    s.child.CloseStdin();
    EXPECT_EQ(s.child.Wait(), 0) << s.child.Stderr();
    EXPECT_TRUE(eventually([&] { return !alive(stopped); }));
    if (alive(stopped)) ::kill(stopped, SIGKILL);
  }
  {
    Session s(env);
    kept = startJob(s);
    ASSERT_GT(kept, 0);
    s.child.Signal(SIGKILL);
    s.child.Wait();
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(alive(kept));
    ::kill(kept, SIGKILL);
  }
}

TEST(Vusk, EndOfInputEndsTurnsTasksAndSubscriptionsWithinTheGracePeriod) {
  Home h;
  pelmora::testing::FakeChat chat;
  using pelmora::testing::ChatScript;
  auto env =
      h.env({{"DEEPSEEK_API_KEY", "sk"}, {"DEEPSEEK_BASE_URL", chat.URL()}, {"PELMORA_API", "http://127.0.0.1:9"}});
  fs::path pidFile = h.home() / "Pelmora" / "fg.pid";
  // One turn that finishes (its automatic memory then waits on the model for
  // ever), one whose answer stalls, one running a foreground command.
  chat.Push(ChatScript().Text("Noted.").When("remember this"));
  chat.PushCompletion(ChatScript::Hang());
  chat.Push(ChatScript().Text("thinking").Stall().When("stall here"));
  chat.Push(ChatScript().Call(0, "call_1", "shell", {{"command", "echo $$ > fg.pid; exec sleep 300"}}).When("run it"));
  Session s(env);
  auto turnIn = [&](const std::string& text) {
    base::Json th = s.request("thread/start", {{"title", "titled"}})["result"];
    return std::string(s.request("turn/start", {{"id", th["id"]}, {"text", text}})["result"]["id"]);
  };
  std::string done = turnIn("remember this");
  s.request("turn/subscribe", {{"turn_id", done}});
  ASSERT_FALSE(s.untilCompleted().empty());
  ASSERT_TRUE(chat.WaitRequests(2, 10s));  // the answer and the automatic memory call
  std::string stalled = turnIn("stall here");
  std::string command = turnIn("run it");
  for (int i = 0; i < 100; ++i) s.request("turn/subscribe", {{"turn_id", i % 2 ? stalled : command}, {"since", 0}});
  pid_t pid = 0;
  ASSERT_TRUE(eventually([&] {
    std::string t = Slurp(pidFile);
    if (t.empty() || t.back() != '\n') return false;
    pid = std::stoi(t);
    return true;
  }));
  ASSERT_TRUE(alive(pid));

  auto t0 = std::chrono::steady_clock::now();
  s.child.CloseStdin();
  std::string rest = s.child.ReadAll(10s);
  int code = s.child.Wait(10s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, 5s);  // the grace period
  std::string err = s.child.Stderr();
  EXPECT_EQ(err.find("shutdown"), std::string::npos) << err;  // no task named as left running
  EXPECT_TRUE(eventually([&] { return !alive(pid); }));       // the command's group ended with the server
  if (alive(pid)) ::kill(pid, SIGKILL);
}

// ---- what the configuration folder holds ----

namespace {

// A signed-in configuration folder: a first server signs in at the fake
// hosted service and ends; env is the environment that reaches the proxy.
std::map<std::string, std::string> signedInEnv(const Home& h, pelmora::testing::FakeHosted& hosted) {
  auto env = h.env({{"PELMORA_API", hosted.URL()}});
  Session s(env);
  base::Json v = s.request("auth/verify", {{"phone", "+8613800000000"}, {"code", "123456"}});
  EXPECT_EQ(v["result"]["signed_in"], true) << v.dump();
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
  return env;
}

// A configuration folder signed in at a fake hosted service whose model proxy
// leads to a fake chat service.
struct SignedIn {
  Home h;
  pelmora::testing::FakeChat chat;
  pelmora::testing::FakeHosted hosted;
  std::map<std::string, std::string> env;
  SignedIn() {
    chat.SetDefaultCompletion("A title");
    hosted.ProxyChat(chat.URL());
    env = signedInEnv(h, hosted);
  }
};

}  // namespace

TEST(Vusk, TwoServersOnOneConfigFolderKeepEachOthersFoldersAndSignIn) {
  // The desktop window and a browser-mode server of one user.
  Home h;
  pelmora::testing::FakeHosted hosted;
  auto env = h.env({{"PELMORA_API", hosted.URL()}, {"PELMORA_REPLAY", "1"}});
  std::vector<std::string> dirs;
  for (const char* d : {"x", "y", "z"}) {
    dirs.push_back((h.root / "work" / d).string());
    fs::create_directories(dirs.back());
  }
  Session a(env), b(env);
  auto open = [](Session& s, const std::string& dir) {
    return s.request("folder/open", {{"path", dir}})["result"]["id"].get<std::string>();
  };
  open(a, dirs[0]);
  std::string yProject = open(b, dirs[1]);
  open(a, dirs[2]);
  EXPECT_EQ(Slurp(h.config() / "folders.json"),
            "[\n  \"" + dirs[0] + "\",\n  \"" + dirs[1] + "\",\n  \"" + dirs[2] + "\"\n]");

  // Each signs in on its own; the first one's sign-out leaves the other's sign-in on disk.
  auto verify = [](Session& s) {
    return s.request("auth/verify", {{"phone", "+8613800000000"}, {"code", "123456"}})["result"]["signed_in"];
  };
  ASSERT_EQ(verify(a), true);
  ASSERT_EQ(verify(b), true);
  EXPECT_EQ(a.request("auth/logout")["result"], base::Json::object());
  EXPECT_EQ(hosted.LoggedOut(), std::vector<std::string>{"rt-1"});
  std::string stored = Slurp(h.config() / "session.json");
  EXPECT_EQ(stored.rfind("{\"refresh_token\":\"rt-2\"", 0), 0u) << stored;
  // A project deleted in one is forgotten; the other's folders stay.
  EXPECT_EQ(b.request("project/delete", {{"id", yProject}})["result"], base::Json::object());
  for (Session* s : {&a, &b}) {
    s->child.CloseStdin();
    EXPECT_EQ(s->child.Wait(), 0) << s->child.Stderr();
  }

  Session again(env);
  base::Json folders = again.request("folder/list")["result"]["folders"];
  ASSERT_EQ(folders.size(), 2u) << folders.dump();
  EXPECT_EQ(folders[0]["path"], dirs[0]);
  EXPECT_EQ(folders[1]["path"], dirs[2]);
  EXPECT_EQ(again.request("auth/status")["result"]["signed_in"], true);
  again.child.CloseStdin();
  EXPECT_EQ(again.child.Wait(), 0);
}

TEST(Vusk, ConfigFilesThatAreNoSmallRegularFilesAreKeptAsideAndTheServerStarts) {
  struct Case {
    const char* name;
    const char* file;    // in the configuration folder
    fs::file_type kind;  // of the file as made
    std::function<void(const fs::path&)> make;
  };
  std::vector<Case> cases = {
      {"folder list that is a FIFO", "folders.json", fs::file_type::fifo,
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"sign-in that is a link to an endless device", "session.json", fs::file_type::symlink,
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"folder list beyond 4 MiB", "folders.json", fs::file_type::regular,
       [](const fs::path& p) {
         // Valid but for its size, naming a folder that exists.
         std::ofstream(p) << "[\"" << p.parent_path().string() << "\"" << std::string(4 << 20, ' ') << "]";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    pelmora::testing::FakeHosted hosted;
    fs::create_directories(h.config());
    fs::path file = h.config() / c.file, bad = file.string() + ".bad";
    c.make(file);
    auto env = h.env({{"PELMORA_API", hosted.URL()}, {"PELMORA_REPLAY", "1"}});
    {
      // Stdio mode answers at once, as if the file were not there.
      Session s(env);
      auto list = s.request("folder/list");
      ASSERT_TRUE(list.contains("result")) << s.child.Stderr();
      EXPECT_TRUE(list["result"]["folders"].is_null()) << list.dump();
      EXPECT_EQ(s.request("auth/status")["result"]["signed_in"], false);
      // The first save keeps the damaged file aside as it was.
      ASSERT_TRUE(s.request("folder/open", {{"path", h.home().string()}}).contains("result"));
      ASSERT_EQ(s.request("auth/verify", {{"phone", "+1"}, {"code", "123456"}})["result"]["signed_in"], true);
      EXPECT_EQ(fs::symlink_status(bad).type(), c.kind);
      EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
      s.child.CloseStdin();
      EXPECT_EQ(s.child.Wait(), 0) << s.child.Stderr();
    }
    // HTTP mode starts listening at once and a terminate signal ends it.
    fs::remove(file);
    fs::rename(bad, file);
    Child http(kVusk, {"app-server", "--listen", "127.0.0.1:0"}, env);
    EXPECT_TRUE(eventually([&] { return http.Stderr().find("vusk app-server listening") != std::string::npos; }))
        << http.Stderr();
    http.Signal(SIGTERM);
    EXPECT_EQ(http.Wait(60s), 0) << http.Stderr();
  }
}

TEST(Vusk, ARenewedTokenThatCannotBeSavedIsUsedAndTheFailureLoggedOnce) {
  SignedIn in;
  auto& [h, chat, hosted, env] = in;
  // Every token lives less than the renewal margin: each model call renews.
  hosted.SetExpiresIn(30);
  hosted.SetRotateRefresh(true);
  // A full configuration folder (no file can grow there), whoever runs the test.
  Session s("/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" app-server", kVusk}, env);
  for (std::string text : {"first", "second"}) {
    SCOPED_TRACE(text);
    chat.Push(pelmora::testing::ChatScript().Text("Answer to " + text).Usage(100, 10));
    base::Json turn = s.runTurn(text);
    EXPECT_EQ(turn["status"], "completed") << turn.dump() << s.child.Stderr();
  }
  EXPECT_GE(hosted.Refreshes(), 2);
  EXPECT_EQ(s.request("auth/status")["result"]["signed_in"], true);
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
  std::string log = s.child.Stderr();
  size_t first = log.find("sign-in not saved");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("sign-in not saved", first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("rt-"), std::string::npos) << log;
  // The file still holds the last sign-in that could be stored.
  EXPECT_EQ(Slurp(h.config() / "session.json").rfind("{\"refresh_token\":\"rt-1\"", 0), 0u);
}

TEST(Vusk, ATokenTheServiceRevokedIsRenewedOnceAndARefusedRenewalSignsOut) {
  SignedIn in;
  auto& [h, chat, hosted, env] = in;
  Session s(env);
  chat.Push(pelmora::testing::ChatScript().Text("One").Usage(100, 10));
  ASSERT_EQ(s.runTurn("one")["status"], "completed");
  int renewals = hosted.Refreshes();

  // Revoked long before it expires: one renewal, and the request goes again.
  hosted.RevokeAccess();
  size_t before = hosted.RequestsTo("/v1/llm/chat/completions").size();
  chat.Push(pelmora::testing::ChatScript().Text("Two").Usage(100, 10));
  base::Json two = s.runTurn("two");
  EXPECT_EQ(two["status"], "completed") << two.dump();
  EXPECT_EQ(hosted.Refreshes(), renewals + 1);
  auto proxied = hosted.RequestsTo("/v1/llm/chat/completions");
  ASSERT_GT(proxied.size(), before + 1);
  EXPECT_NE(proxied[before].Header("Authorization"), proxied.back().Header("Authorization"));
  EXPECT_TRUE(hosted.ValidAccess(proxied.back().Header("Authorization").substr(7)));

  // The sign-in itself revoked: the turn fails as signed out, and so is the user.
  hosted.RevokeAccess();
  hosted.RevokeRefresh();
  base::Json three = s.runTurn("three");
  EXPECT_EQ(three["status"], "failed");
  EXPECT_EQ(three["error"], "signed_out") << three.dump();
  EXPECT_EQ(s.request("auth/status")["result"]["signed_in"], false);
  EXPECT_FALSE(fs::exists(h.config() / "session.json"));
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}

TEST(Vusk, StatusAnswersWhileARenewalHangs) {
  SignedIn in;
  auto& [h, chat, hosted, env] = in;
  Session s(env);  // no access token yet: the first model call renews
  auto gate = base::NewSignal();
  hosted.HoldRefresh(gate);
  chat.Push(pelmora::testing::ChatScript().Text("Done").Usage(100, 10));
  std::string turn = s.startTurn("hello");
  ASSERT_TRUE(eventually([&] { return !hosted.RequestsTo("/v1/auth/refresh").empty(); }));
  // The renewal waits at the service; what needs no token answers now.
  base::Json st = s.request("auth/status");
  EXPECT_EQ(st["result"]["signed_in"], true) << st.dump();
  EXPECT_EQ(s.request("folder/list")["result"]["folders"], nullptr);
  EXPECT_EQ(hosted.Refreshes(), 0);  // still held: the answer came during the renewal
  gate->Fire();
  s.request("turn/subscribe", {{"turn_id", turn}, {"since", 0}});
  auto log = s.untilCompleted();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["turn"]["status"], "completed") << log.back().dump();
  EXPECT_EQ(hosted.Refreshes(), 1);
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}

// ---- what a command leaves running ----

TEST(Vusk, AnInterruptOrTheEndEndsWhatACommandStartedOutsideItsGroup) {
  struct Case {
    const char* name;
    const char* command;  // writes left.pid for the process it leaves running, then waits
    bool by_interrupt;    // else by the end of the server's input
  };
  const char* kDaemon = "setsid sh -c 'echo $$ > left.pid; exec sleep 300' & exec sleep 300";
  const char* kJob = "set -m; sh -c 'echo $$ > left.pid; exec sleep 300' >/dev/null 2>&1 & exec sleep 300";
  std::vector<Case> cases = {
      {"a daemon in a session of its own holding the output, interrupted", kDaemon, true},
      {"a daemon in a session of its own holding the output, at the end", kDaemon, false},
      {"a job in a group of its own, interrupted", kJob, true},
      {"a job in a group of its own, at the end", kJob, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    pelmora::testing::FakeChat chat;
    chat.SetDefaultCompletion("A title");
    chat.Push(pelmora::testing::ChatScript().Call(0, "call_1", "shell", {{"command", c.command}}));
    chat.Push(pelmora::testing::ChatScript().Text("Stopped."));
    Session s(
        h.env({{"DEEPSEEK_API_KEY", "sk"}, {"DEEPSEEK_BASE_URL", chat.URL()}, {"PELMORA_API", "http://127.0.0.1:9"}}));
    fs::path pidFile = h.home() / "Pelmora" / "left.pid";
    std::string turn = s.startTurn("start it");
    pid_t left = 0;
    ASSERT_TRUE(eventually([&] {
      std::string t = Slurp(pidFile);
      if (t.empty() || t.back() != '\n') return false;
      left = std::stoi(t);
      return true;
    }));
    ASSERT_TRUE(alive(left));
    if (c.by_interrupt) {
      EXPECT_EQ(s.request("turn/interrupt", {{"turn_id", turn}})["result"], base::Json::object());
      s.request("turn/subscribe", {{"turn_id", turn}, {"since", 0}});
      auto log = s.untilCompleted();
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back()["turn"]["status"], "interrupted");
      EXPECT_TRUE(eventually([&] { return !alive(left); })) << "left running after the interrupt";
    }
    s.child.CloseStdin();
    EXPECT_EQ(s.child.Wait(), 0) << s.child.Stderr();
    EXPECT_TRUE(eventually([&] { return !alive(left); })) << "left running after the server's end";
    if (alive(left)) ::kill(left, SIGKILL);
  }
}

TEST(Vusk, ToolsInAFolderRenamedDuringTheTurnAndBeyondTheReadCut) {
  Home h;
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  fs::path proj = h.root / "work" / "proj", moved = h.root / "work" / "moved";
  fs::create_directories(proj);
  {
    // 300,000 numbered lines of 20 bytes: 6 MB, cut after about 209,715 lines.
    std::ofstream big(proj / "big.txt");
    char line[32];
    for (int i = 1; i <= 300000; ++i) {
      std::snprintf(line, sizeof line, "line %013d\n", i);
      big << line;
    }
  }
  using pelmora::testing::ChatScript;
  chat.Push(ChatScript().Call(0, "call_1", "read_file", {{"path", "big.txt"}, {"offset", 250000}, {"limit", 5}}));
  chat.Push(ChatScript().Call(0, "call_2", "shell", {{"command", "mv \"$PWD\" ../moved"}}));
  chat.Push(ChatScript().Call(0, "call_3", "write_file", {{"path", "sub/new.txt"}, {"content", "hello\n"}}));
  chat.Push(ChatScript().Text("Done."));
  Session s(
      h.env({{"DEEPSEEK_API_KEY", "sk"}, {"DEEPSEEK_BASE_URL", chat.URL()}, {"PELMORA_API", "http://127.0.0.1:9"}}));
  std::string pid = s.request("folder/open", {{"path", proj.string()}})["result"]["id"];
  base::Json th = s.request("thread/start", {{"project_id", pid}})["result"];
  base::Json turn = s.request("turn/start", {{"id", th["id"]}, {"text", "go"}})["result"];
  s.request("turn/subscribe", {{"turn_id", turn["id"]}, {"since", 0}});
  auto log = s.untilCompleted();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["turn"]["status"], "completed") << log.back().dump();
  // What each tool answered, as the model saw it in the last request.
  std::map<std::string, std::string> results;
  std::vector<pelmora::testing::ChatRequest> streamed;
  for (const auto& r : chat.Requests())
    if (r.streamed) streamed.push_back(r);
  ASSERT_EQ(streamed.size(), 4u);
  for (const auto& m : streamed.back().json["messages"])
    if (m["role"] == "tool") results[m["tool_call_id"]] = m["content"];
  EXPECT_NE(results["call_1"].find("offset 250000 is past the part that was read"), std::string::npos)
      << results["call_1"];
  EXPECT_EQ(results["call_1"].find("(empty file)"), std::string::npos) << results["call_1"];
  EXPECT_TRUE(fs::is_directory(moved));
  EXPECT_NE(results["call_3"].find("working directory " + proj.string() + ": No such file or directory"),
            std::string::npos)
      << results["call_3"];
  // The old path is not made anew.
  EXPECT_FALSE(fs::exists(proj));
  EXPECT_FALSE(fs::exists(moved / "sub"));
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}
