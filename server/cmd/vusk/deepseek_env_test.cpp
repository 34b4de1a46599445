// The vusk program on its own provider key: the DEEPSEEK_* settings reach the
// chat client, and turns are priced from the PELMORA_PRICING file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/text.h"
#include "testing/fake_chat.h"
#include "testing/process.h"

using namespace pelmora;
using namespace std::chrono_literals;
using base::Json;
using pelmora::testing::ChatScript;
using pelmora::testing::Child;
using pelmora::testing::FakeChat;

namespace {
namespace fs = std::filesystem;

// hours is spliced into the JSON as it stands. "[[0,24]]" with all seven weekdays makes every
// moment peak, and "[]" makes none. The off-peak prices are half of the peak ones.
std::string PricingTable(const std::string& hours) {
  return R"({"credit_price":0.01,"markup":1,"default_model":"m1","models":{"m1":{)"
         R"("peak":{"cache_hit":1,"cache_miss":2,"output":4},"off_peak":{"cache_hit":0.5,"cache_miss":1,"output":2}}},)"
         R"("peak":{"utc_offset":8,"weekdays":[1,2,3,4,5,6,7],"hours":)" +
         hours + "}}";
}

// A temporary folder named by process id, removed with its contents on destruction. Removal errors
// are ignored.
struct Dir {
  fs::path path = fs::temp_directory_path() / ("vusk-deepseek-" + std::to_string(::getpid()));
  Dir() { fs::create_directories(path); }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Runs one turn on a vusk app-server and returns its turn.completed turn.
Json RunTurn(Child& c, int& nextID, const std::string& thread, const std::string& text) {
  // Sends one request with the next id and reads lines until the reply carrying that id. Event
  // lines (they have "method") and other replies are skipped. An empty Json comes back when output
  // ends.
  auto request = [&](const std::string& method, const Json& params) {
    int id = nextID++;
    c.Write(base::Encode(Json{{"id", id}, {"method", method}, {"params", params}}) + "\n");
    for (;;) {
      auto line = c.ReadLine();
      if (!line) return Json();
      Json j = base::Parse(*line).value;
      if (j.is_object() && !j.contains("method") && j.value("id", 0) == id) return j;
    }
  };
  Json turn = request("turn/start", {{"id", thread}, {"text", text}});
  if (!turn.contains("result")) return Json();
  // The subscribe reply is consumed by request, so the loop below sees only the events that
  // follow.
  request("turn/subscribe", {{"turn_id", turn["result"]["id"]}});
  for (;;) {
    auto line = c.ReadLine();
    if (!line) return Json();
    Json j = base::Parse(*line).value;
    if (j.value("method", "") == "event" && j["params"].value("type", "") == "turn.completed")
      return j["params"]["turn"];
  }
}
}  // namespace

TEST(VuskDeepSeek, SettingsReachTheClientAndThePricingFileIsFollowed) {
  Dir dir;
  fs::path pricing = dir.path / "pricing.json";
  std::ofstream(pricing) << PricingTable("[[0,24]]");
  FakeChat chat;
  chat.SetDefaultCompletion("Greeting");
  // Two scripted streams, one for each turn of the test, with the same model and usage. The
  // completion answers the title request.
  for (int i = 0; i < 2; ++i) chat.Push(ChatScript().Text("Hello").Model("m1").Usage(12000, 500, 10000, 2000));

  // The key and effort carry surrounding whitespace, and the base URL a trailing slash. The checks
  // below expect the trimmed values "Bearer sk-own" and "high".
  Child c(VUSK_BINARY, {"app-server"},
          {{"PELMORA_REPLAY", ""},
           {"DEEPSEEK_API_KEY", "  sk-own \n"},
           {"DEEPSEEK_BASE_URL", chat.URL() + "/"},
           {"DEEPSEEK_MODEL", "deepseek-v4-pro"},
           {"DEEPSEEK_EFFORT", " high "},
           {"PELMORA_PRICING", pricing.string()},
           {"XDG_CONFIG_HOME", (dir.path / "config").string()},
           {"HOME", dir.path.string()}});
  int nextID = 1;
  c.Write(R"({"id":0,"method":"thread/start","params":{"title":"Greeting"}})"
          "\n");
  std::string thread;
  // Skips any line until the reply with id 0 arrives, and takes the thread id from its result.
  while (thread.empty()) {
    auto line = c.ReadLine();
    ASSERT_TRUE(line) << c.Stderr();
    Json j = base::Parse(*line).value;
    if (j.value("id", -1) == 0) thread = j["result"].value("id", "");
  }

  // Always peak: 10000 x 1000 + 2000 x 2000 + 500 x 4000 nano-units is 1.6 credits.
  Json first = RunTurn(c, nextID, thread, "hi");
  ASSERT_TRUE(first.is_object()) << c.Stderr();
  EXPECT_EQ(first["status"], "completed");
  EXPECT_EQ(first["usage"]["model"], "m1");
  EXPECT_EQ(first["usage"]["credits"], 1.6);

  std::vector<pelmora::testing::ChatRequest> streams;
  // Only streamed requests are kept. After one turn exactly one is expected, since the title
  // completion is not counted here.
  for (auto& r : chat.Requests())
    if (r.streamed) streams.push_back(r);
  ASSERT_EQ(streams.size(), 1u);
  const Json& body = streams[0].json;
  EXPECT_EQ(streams[0].Header("Authorization"), "Bearer sk-own");
  EXPECT_EQ(body["model"], "deepseek-v4-pro");
  EXPECT_EQ(body["reasoning_effort"], "high");
  std::vector<std::string> tools;
  for (const auto& t : body["tools"])
    tools.push_back(t.contains("function") ? t["function"].value("name", "") : t.value("type", ""));
  // The first twelve tools must appear in this exact order. Further tools may follow them.
  std::vector<std::string> want = {
      "deepseek_web_search", "deepseek_read_url", "edit_file",   "preview",    "read_file",   "shell",
      "show_file",           "write_file",        "spawn_agent", "send_agent", "wait_agents", "list_agents"};
  ASSERT_GE(tools.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(tools.begin(), tools.begin() + want.size()), want);
  EXPECT_TRUE(body["messages"][0].value("content", "").starts_with("You are Pelmora"));

  // The file changes to no peak hours: the next turn costs half, without a restart.
  std::ofstream(pricing, std::ios::trunc) << PricingTable("[]");
  // Moves the modification time 10 s ahead, so the rewrite differs from the first write's time
  // even when both fall within one timestamp tick.
  fs::last_write_time(pricing, fs::last_write_time(pricing) + 10s);
  Json second = RunTurn(c, nextID, thread, "again");
  ASSERT_TRUE(second.is_object()) << c.Stderr();
  // Off-peak prices are half the peak ones, so the same usage costs 1.6 / 2 = 0.8 credits.
  EXPECT_EQ(second["usage"]["credits"], 0.8);

  c.CloseStdin();
  // Closing stdin must end the server with exit status 0.
  EXPECT_EQ(c.Wait(), 0) << c.Stderr();
}
