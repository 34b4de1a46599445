// End-to-end tests of the vusk program: command line, exec mode and the line
// protocol with the replay model.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>

#include "base/json.h"
#include "testing/process.h"

using namespace pelmora;
using pelmora::testing::Child;
using namespace std::chrono_literals;

namespace {
const std::string kVusk = VUSK_BINARY;
const std::map<std::string, std::string> kReplayEnv = {{"PELMORA_REPLAY", "1"}, {"XDG_CONFIG_HOME", "/tmp/vusk-test-config"}};
const char* kUsage = "usage:\n  vusk exec \"prompt\"\n  vusk app-server [--listen addr] [--origins list]\n";

// A vusk app-server with helpers for requests and events.
struct Session {
  Child child{kVusk, {"app-server"}, kReplayEnv};
  std::vector<base::Json> events;
  int nextID = 1;

  base::Json request(const std::string& method, const base::Json& params = base::Json::object()) {
    int id = nextID++;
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
};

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
      "  - Functions: generateMetadata | Next.js https://nextjs.org/docs/app/api-reference/functions/generate-metadata\n"
      "  - Optimizing: Metadata | Next.js "
      "https://nextjs.org/docs/app/building-your-application/optimizing/metadata\n"
      "\nDone. I added a heading in `app/page.tsx` and checked the docs.\n\n- Changed: 1 file\n- Command: `ls`\n\n"
      "This is **M0 replay mode**: commands and edits are demo data. Real execution starts in M2 (sandbox)."
      "\n\n[completed]\n";
  ASSERT_EQ(out.substr(0, want.size()), want);
  // Replay steps are metered by estimate, so a usage line may follow.
  std::string rest = out.substr(want.size());
  EXPECT_TRUE(rest.empty() ||
              std::regex_match(rest, std::regex(R"(\[[\w.-]+\] input \d+ \(cached \d+\) output \d+ \(reasoning \d+\) = \d+\.\d\d credits\n)")))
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
  EXPECT_EQ(kinds(log), (std::vector<std::string>{
                            "turn.started", "item.started:user_message", "item.completed:user_message",
                            "item.started:reasoning", "item.completed:reasoning", "item.started:agent_message",
                            "item.completed:agent_message", "item.started:command", "item.completed:command",
                            "item.started:file_change", "item.completed:file_change", "item.started:web_search",
                            "item.completed:web_search", "item.started:agent_message",
                            "item.completed:agent_message", "turn.completed"}));
  EXPECT_EQ(log.back()["turn"]["status"], "completed");

  // Subscribing again from the middle replays the rest of the log.
  int64_t n = static_cast<int64_t>(log.size());
  s.request("turn/subscribe", {{"turn_id", turn}, {"since", n - 3}});
  auto tail = s.untilCompleted();
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0]["seq"], n - 2);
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
  s.nextID = 2;
  EXPECT_EQ(s.request("thread/list")["result"]["threads"], base::Json::array());
  s.child.CloseStdin();
  EXPECT_EQ(s.child.Wait(), 0);
}
