// Whole engine turns on the chat client against the fake chat service: what
// goes over the wire, and what the turns make of the answers.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "agent/context_window.h"
#include "agent/deepseek/deepseek.h"
#include "agent/engine.h"
#include "agent/titles.h"
#include "base/text.h"
#include "testing/fake_chat.h"
#include "testing/fake_tool.h"
#include "testing/scripted_model.h"

using namespace pelmora;
using namespace std::chrono_literals;
using agent::Event;
using agent::Item;
using agent::kLocalUserID;
using base::Json;
using pelmora::testing::ChatRequest;
using pelmora::testing::ChatScript;
using pelmora::testing::CompletedItems;
using pelmora::testing::FakeChat;
using pelmora::testing::FinalTurn;
using pelmora::testing::Harness;

namespace {

namespace fs = std::filesystem;

// A workspace tool that notes its calls and answers "<name>: <arguments>".
// A tool that notes each call as "name: arguments" and answers with that line.
std::shared_ptr<pelmora::testing::FakeTool> NotingTool(const std::string& name, std::vector<std::string>* calls) {
  auto t = std::make_shared<pelmora::testing::FakeTool>(
      name, "Tool " + name, Json::parse(R"({"type":"object","properties":{"x":{"type":"string"}}})"));
  t->answer = [name, calls](const agent::ToolCall& call) {
    std::string line = name + ": " + base::Encode(call.args);
    if (calls) calls->push_back(line);
    return base::Result<std::string>(line);
  };
  return t;
}

// A pricing file whose modification time moves forward on every write.
struct PricingFile {
  // The process id keeps the file apart from other test processes running at the same time.
  fs::path path = fs::temp_directory_path() / ("turns-pricing-" + std::to_string(::getpid()) + ".json");
  // The stamp is set explicitly and starts an hour in the past. Each Write then moves it 10 s
  // forward, so two writes within the filesystem's time resolution still get distinct, increasing
  // modification times.
  fs::file_time_type stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The error_code overload is used so that a failed removal does not throw from the destructor.
  ~PricingFile() {
    std::error_code ec;
    fs::remove(path, ec);
  }
  void Write(const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    stamp += 10s;
    fs::last_write_time(path, stamp);
  }
};

// The table prices one model, m1, and its off-peak rates are half the peak ones. A context_window
// field is added only when window is positive, so Table(kAlwaysPeak) leaves the model's window
// unset.
std::string Table(const std::string& peak, int64_t window = 0) {
  std::string cw = window > 0 ? ",\"context_window\":" + std::to_string(window) : "";
  return R"({"credit_price":0.01,"markup":1,"default_model":"m1","models":{"m1":{)"
         R"("peak":{"cache_hit":1,"cache_miss":2,"output":4},"off_peak":{"cache_hit":0.5,"cache_miss":1,"output":2})" +
         cw + R"(}},"peak":)" + peak + "}";
}
// Every weekday, from hour 0 to hour 24, counts as peak.
const char* kAlwaysPeak = R"({"utc_offset":8,"weekdays":[1,2,3,4,5,6,7],"hours":[[0,24]]})";
// The hours list is empty, so no hour is ever peak and every call gets the off-peak rates.
const char* kNeverPeak = R"({"utc_offset":8,"weekdays":[1,2,3,4,5,6,7],"hours":[]})";

// An engine on the chat client, pointed at a fake chat service.
struct Rig {
  FakeChat chat;
  std::vector<std::string> tool_calls;
  std::unique_ptr<Harness> h;
  // effort "low" and web_tools appear in each streamed body as reasoning_effort and as the two
  // hosted tool entries. tweak runs on the options before the Harness is built, so it can change
  // anything, including pricing and sub_agents.
  explicit Rig(std::function<void(agent::Options&)> tweak = nullptr) {
    agent::Options o;
    o.model = deepseek::New({.base_url = chat.URL(), .api_key = "sk-test", .effort = "low", .web_tools = true});
    o.tools["shell"] = NotingTool("shell", &tool_calls);
    o.tools["read_file"] = NotingTool("read_file", &tool_calls);
    o.system = [](const agent::Thread&) { return std::string("You are a test."); };
    if (tweak) tweak(o);
    h = std::make_unique<Harness>(std::move(o));
  }
  // The fake service is released before the agent wait, which is bounded at 30 s.
  ~Rig() {
    chat.Release();
    h->agent->Wait(30s);
  }
  // An empty title means the thread's first turn also sends a title completion, because the engine
  // asks for a title only when the thread is untitled and has no history.
  std::string NewThread() { return h->agent->StartThread(kLocalUserID, "").value.id; }
  // EXPECT rather than ASSERT is used because this helper returns a value. A refused start yields
  // an empty turn id, and the caller's later waits fail on it.
  std::string Start(const std::string& thread, const std::string& text) {
    agent::TurnInput in;
    in.text = text;
    auto t = h->agent->StartTurn(kLocalUserID, thread, in);
    EXPECT_FALSE(t.err) << base::Text(t.err);
    return t.value.id;
  }
  // The first event of a turn that matches, waiting for it.
  std::optional<Event> Await(const std::string& turnID, const std::function<bool(const Event&)>& pred) {
    return pelmora::testing::AwaitEvent(*h->store, turnID, pred, 20s);
  }
  // Title completions are not streamed. Filtering them out leaves the step and summarizer requests
  // in the order they were sent.
  std::vector<ChatRequest> Streams() {
    std::vector<ChatRequest> out;
    for (auto& r : chat.Requests())
      if (r.streamed) out.push_back(r);
    return out;
  }
};

// Encodes the messages of a recorded request from index `from` on.
std::string MessagesFrom(const ChatRequest& r, size_t from) {
  Json out = Json::array();
  const Json& msgs = r.json["messages"];
  for (size_t i = from; i < msgs.size(); ++i) out.push_back(msgs[i]);
  return base::Encode(out);
}

// Builds the function-tool form that the client is expected to send, keeping its field order, so
// whole bodies can be compared as strings.
std::string ToolJSON(const agent::ToolSpec& s) {
  return R"({"type":"function","function":{"name":)" + base::Encode(Json(s.name)) + R"(,"description":)" +
         base::Encode(Json(s.description)) + R"(,"parameters":)" + base::Encode(s.schema) + "}}";
}

}  // namespace

TEST(ChatTurns, FirstTurnRequestsAreExact) {
  // sub_agents adds the sub-agent specs to the offered tools, because this thread has no parent.
  Rig rig([](agent::Options& o) { o.sub_agents = true; });
  rig.chat.Push(ChatScript().Reasoning("short").Text("Done.").Usage(120, 8, 100));
  // The completion is a JSON string literal, and the stored title is its unquoted text.
  rig.chat.PushCompletion(ChatScript::Completion("\"Fix the bug\""));
  std::string thread = rig.NewThread();
  auto log = rig.h->Wait(rig.Start(thread, "fix <the> bug"));
  ASSERT_EQ(ToWire(FinalTurn(log).status), "completed");

  auto reqs = rig.chat.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The title request runs beside the step, so the two may arrive in either order. The streamed
  // flag tells them apart.
  const auto& stream = reqs[0].streamed ? reqs[0] : reqs[1];
  const auto& title = reqs[0].streamed ? reqs[1] : reqs[0];
  // Hosted tools come first, then workspace tools sorted by name (read_file before shell, whatever
  // order they were registered in), then the sub-agent specs.
  std::string tools = R"({"type":"deepseek_web_search"},{"type":"deepseek_read_url"},)" +
                      ToolJSON(NotingTool("read_file", nullptr)->Spec()) + "," +
                      ToolJSON(NotingTool("shell", nullptr)->Spec());
  for (const auto& s : agent::subAgentSpecs()) tools += "," + ToolJSON(s);
  EXPECT_EQ(stream.body,
            R"({"model":"deepseek-flash","messages":[{"role":"system","content":"You are a test."},)"
            R"({"role":"user","content":"fix \u003cthe\u003e bug"}],"stream":true,)"
            R"("stream_options":{"include_usage":true},"thinking":{"type":"enabled"},"reasoning_effort":"low",)"
            R"("tools":[)" +
                tools + "]}");
  EXPECT_EQ(stream.Header("Authorization"), "Bearer sk-test");
  // The title request is not streamed, turns thinking off, caps output at 40 tokens and sends the
  // title prompt followed by the raw user text.
  EXPECT_EQ(
      title.body,
      base::Encode(
          Json{{"model", "deepseek-flash"},
               {"messages",
                Json::array({Json{{"role", "user"}, {"content", std::string(agent::kTitlePrompt) + "fix <the> bug"}}})},
               {"thinking", Json{{"type", "disabled"}}},
               {"max_tokens", 40}}));
  EXPECT_EQ(title.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(rig.h->store->ReadThread(kLocalUserID, thread).value.thread.title, "Fix the bug");

  // The turn's usage holds the step and the title call, both reported.
  auto u = FinalTurn(log).usage;
  ASSERT_TRUE(u);
  EXPECT_EQ(u->model_calls, 2);
  // 120 input tokens come from the step, and the remaining 10 are what the fake reports for the
  // title completion.
  EXPECT_EQ(u->input_tokens, 120 + 10);
  EXPECT_EQ(u->cached_tokens, 100);
  // Both calls reported their usage, so nothing in the total is estimated.
  EXPECT_FALSE(u->estimated);

  // The next turn sends the stored history: reasoning and answer of the first.
  rig.chat.Push(ChatScript().Text("Again."));
  rig.h->Wait(rig.Start(thread, "again"));
  auto second = rig.Streams().back();
  // The earlier answer is sent back with its reasoning_content, so the stored history keeps the
  // first turn's reasoning.
  EXPECT_EQ(MessagesFrom(second, 1), R"([{"role":"user","content":"fix \u003cthe\u003e bug"},)"
                                     R"({"role":"assistant","content":"Done.","reasoning_content":"short"},)"
                                     R"({"role":"user","content":"again"}])");
}

TEST(ChatTurns, ToolCallsFromOutOfOrderDeltas) {
  Rig rig;
  // The deltas of call 1 arrive before those of call 0, and each call's arguments are split over
  // two chunks. The client has to join them by index and order them by index.
  rig.chat.Push(ChatScript()
                    .Text("Looking.")
                    .CallDelta(1, "call_b", "shell", "{\"x\":")
                    .CallDelta(0, "call_a", "read_file", "{\"x\":\"a.txt\"")
                    .CallDelta(1, "", "", "\"ls\"}")
                    .CallDelta(0, "", "", "}")
                    .Usage(50, 10));
  rig.chat.Push(ChatScript().Text("Both done."));
  auto log = rig.h->RunTurn("look");
  ASSERT_EQ(ToWire(FinalTurn(log).status), "completed");
  // The calls run in index order: read_file (index 0) before shell (index 1), although shell's
  // delta came first.
  EXPECT_EQ(rig.tool_calls, (std::vector<std::string>{"read_file: {\"x\":\"a.txt\"}", "shell: {\"x\":\"ls\"}"}));

  auto streams = rig.Streams();
  ASSERT_EQ(streams.size(), 2u);
  // Index 2 skips the system and user messages. The tool results follow in the same order as the
  // calls.
  EXPECT_EQ(
      MessagesFrom(streams[1], 2),
      R"([{"role":"assistant","content":"Looking.","tool_calls":[)"
      R"({"index":0,"id":"call_a","type":"function","function":{"name":"read_file","arguments":"{\"x\":\"a.txt\"}"}},)"
      R"({"index":1,"id":"call_b","type":"function","function":{"name":"shell","arguments":"{\"x\":\"ls\"}"}}]},)"
      R"({"role":"tool","content":"read_file: {\"x\":\"a.txt\"}","tool_call_id":"call_a"},)"
      R"({"role":"tool","content":"shell: {\"x\":\"ls\"}","tool_call_id":"call_b"}])");
  std::vector<std::string> items;
  for (const auto& it : CompletedItems(log)) items.push_back(ToWire(it.type) + ":" + ToWire(it.status));
  EXPECT_EQ(items, (std::vector<std::string>{"user_message:completed", "agent_message:completed", "command:completed",
                                             "command:completed", "agent_message:completed"}));
}

TEST(ChatTurns, ProviderFailuresFailTheTurnWithModelErrorOrRateLimited) {
  struct Case {
    const char* name;
    ChatScript script;
    bool partial;  // an answer item was started and fails
    // model_error is the code unless a case names another.
    const char* code = "model_error";
  } cases[] = {
      {"status 500", ChatScript::Status(500, "{\"error\":{\"message\":\"busy\"}}"), false},
      {"status 401", ChatScript::Status(401, "bad key"), false},
      {"status 429", ChatScript::Status(429, "{\"error\":{\"message\":\"rate limit reached\"}}"), false,
       "rate_limited"},
      {"status 503", ChatScript::Status(503, "{\"error\":{\"message\":\"too many requests\"}}"), false},
      {"error in the stream", ChatScript().Text("partial").StreamError("overloaded"), true},
      {"connection cut", ChatScript().Text("partial").Cut(), true},
      {"no script: 500", ChatScript(), false},
  };
  for (auto& c : cases) {
    Rig rig;
    // Nothing is pushed for this case, so the fake answers with its default response for an empty
    // queue.
    if (std::string(c.name) != "no script: 500") rig.chat.Push(c.script);
    auto log = rig.h->RunTurn("hi");
    auto t = FinalTurn(log);
    EXPECT_EQ(ToWire(t.status), "failed") << c.name;
    EXPECT_EQ(t.error, c.code) << c.name;
    EXPECT_TRUE(rig.tool_calls.empty()) << c.name;
    auto items = CompletedItems(log);
    // When nothing streamed, only the user message is an item. When text had started, its
    // agent_message is kept and completed as failed, with the partial text.
    ASSERT_EQ(items.size(), c.partial ? 2u : 1u) << c.name;
    if (c.partial) {
      EXPECT_EQ(ToWire(items[1].type), "agent_message") << c.name;
      EXPECT_EQ(ToWire(items[1].status), "failed") << c.name;
      EXPECT_EQ(items[1].text, "partial") << c.name;
    }
    // Even a failed turn ends with turn.completed as its last event.
    EXPECT_EQ(ToWire(log.back().type), "turn.completed") << c.name;
  }
}

TEST(ChatTurns, InterruptEndsAStalledTurnAtOnce) {
  // A stream that stalls after its first piece, and a request that never gets headers.
  for (bool headers : {true, false}) {
    Rig rig;
    rig.chat.Push(headers ? ChatScript().Text("thinking about it").Stall().Text("never") : ChatScript::Hang());
    std::string turn = rig.Start(rig.NewThread(), "hi");
    if (headers) {
      ASSERT_TRUE(rig.Await(turn, [](const Event& e) { return ToWire(e.type) == "item.delta"; }));
    } else {
      ASSERT_TRUE(rig.chat.WaitRequests(1));
    }
    // The short sleep gives the client time to block on the stalled read before the interrupt.
    std::this_thread::sleep_for(20ms);
    auto at = std::chrono::steady_clock::now();
    // Interrupt returns a null Error on success, so ASSERT_FALSE checks that it was accepted.
    ASSERT_FALSE(rig.h->agent->Interrupt(kLocalUserID, turn));
    auto log = rig.h->Wait(turn);
    auto took = std::chrono::steady_clock::now() - at;
    auto t = FinalTurn(log);
    EXPECT_EQ(ToWire(t.status), "interrupted");
    // An interrupted turn carries no error code.
    EXPECT_EQ(t.error, "");
    // A generous bound for a busy machine; chat_bench reports the real figure (well under 1 ms).
    EXPECT_LT(took, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (headers) {
      auto items = CompletedItems(log);
      ASSERT_EQ(items.size(), 2u);
      EXPECT_EQ(items[1].text, "thinking about it");
      EXPECT_EQ(ToWire(items[1].status), "failed");
    }
  }
}

TEST(ChatTurns, OverflowIsCompactedAndRetriedOnce) {
  Rig rig;
  // The error text is mixed case and is still recognised as a context overflow.
  rig.chat.Push(ChatScript::Status(400, R"({"error":{"message":"This model's Maximum Context Length is 65536"}})"));
  rig.chat.Push(ChatScript().Text("## Goal\nfix the bug").Usage(300, 20));
  rig.chat.Push(ChatScript().Text("Fixed.").Usage(200, 5));
  // Three streams follow: the rejected attempt, the summarizer, and the retry.
  auto log = rig.h->RunTurn("fix the bug");
  auto t = FinalTurn(log);
  ASSERT_EQ(ToWire(t.status), "completed") << t.error;

  auto streams = rig.Streams();
  ASSERT_EQ(streams.size(), 3u);
  // The summarizer: its own system text and the transcript; no tool specs, so
  // only the provider's hosted tools are offered.
  const Json& sum = streams[1].json;
  EXPECT_EQ(base::Encode(sum["tools"]), R"([{"type":"deepseek_web_search"},{"type":"deepseek_read_url"}])");
  ASSERT_EQ(sum["messages"].size(), 2u);
  EXPECT_EQ(sum["messages"][0]["content"], agent::kSummarizerSystem);
  std::string prompt = sum["messages"][1]["content"];
  EXPECT_TRUE(prompt.starts_with("<transcript>\nUSER: fix the bug\n</transcript>\n\n")) << prompt;
  // The retry: the system text and the compaction mark in place of the history.
  const Json& retry = streams[2].json;
  ASSERT_EQ(retry["messages"].size(), 2u);
  EXPECT_EQ(retry["messages"][1]["content"], std::string(agent::kCompactionMarkPrefix) + "## Goal\nfix the bug" +
                                                 agent::kRecentUserHeader + "\n\n> fix the bug");
  std::vector<std::string> items;
  for (const auto& it : CompletedItems(log)) items.push_back(ToWire(it.type) + ":" + ToWire(it.status) + ":" + it.text);
  EXPECT_EQ(items,
            (std::vector<std::string>{"user_message:completed:fix the bug", "compaction:completed:## Goal\nfix the bug",
                                      "agent_message:completed:Fixed."}));
  ASSERT_TRUE(t.usage);
  EXPECT_EQ(t.usage->model_calls, 2);  // the failed attempt reported nothing; summarizer and retry did
  // 300 from the summarizer plus 200 from the retry.
  EXPECT_EQ(t.usage->input_tokens, 500);

  // A second overflow in the same turn ends it.
  Rig again;
  again.chat.Push(ChatScript::Status(400, "context_length_exceeded"));
  again.chat.Push(ChatScript().Text("summary"));
  again.chat.Push(ChatScript::Status(400, "context_length_exceeded"));
  auto failed = FinalTurn(again.h->RunTurn("hi"));
  EXPECT_EQ(ToWire(failed.status), "failed");
  EXPECT_EQ(failed.error, "model_error");
  EXPECT_EQ(again.Streams().size(), 3u);
}

TEST(ChatTurns, MeasuredPromptNearTheWindowCompactsBeforeTheNextStep) {
  PricingFile pricing;
  // The window is 1000 tokens, so the first step's measured prompt of 850 tokens is close enough
  // to the window to force compaction before step two.
  pricing.Write(Table(kAlwaysPeak, 1000));
  Rig rig([&](agent::Options& o) { o.pricing = agent::NewPricingSource(pricing.path.string()); });
  rig.chat.Push(ChatScript().Call(0, "c1", "shell", Json{{"x", "ls"}}).Usage(850, 10));  // 0.85 of the window
  rig.chat.Push(ChatScript().Text("## State\nlisted").Usage(400, 10));                   // the summarizer
  rig.chat.Push(ChatScript().Text("Listed.").Usage(300, 5));
  auto log = rig.h->RunTurn("list files");
  ASSERT_EQ(ToWire(FinalTurn(log).status), "completed");
  auto streams = rig.Streams();
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[1].json["messages"][0]["content"], agent::kSummarizerSystem);
  std::string mark = streams[2].json["messages"][1]["content"];
  EXPECT_TRUE(mark.starts_with(std::string(agent::kCompactionMarkPrefix) + "## State\nlisted"));
  // The mark ends with the continue line because the turn was already under way when it was
  // compacted.
  EXPECT_TRUE(mark.ends_with(agent::kContinueLine));  // compacted mid-turn
  int compactions = 0;
  for (const auto& it : CompletedItems(log)) compactions += ToWire(it.type) == "compaction";
  EXPECT_EQ(compactions, 1);
}

TEST(ChatTurns, UsageAndCreditsFromThePricingFile) {
  PricingFile pricing;
  pricing.Write(Table(kAlwaysPeak));
  Rig rig([&](agent::Options& o) { o.pricing = agent::NewPricingSource(pricing.path.string()); });
  std::string thread = rig.NewThread();
  // Giving the thread a title first means no title call is made, so only the step is priced.
  // RenameThread returns a null Error on success.
  ASSERT_FALSE(rig.h->store->RenameThread(kLocalUserID, thread, "titled"));  // no title call
  auto turn = [&](const std::string& text) {
    // With the rates in Table, the comment below reads the arguments as 12000 input, 500 output,
    // 10000 cache hits, 2000 cache misses and 100 reasoning tokens.
    rig.chat.Push(ChatScript().Reasoning("r").Text("ok").Model("m1").Usage(12000, 500, 10000, 2000, 100));
    return FinalTurn(rig.h->Wait(rig.Start(thread, text)));
  };

  // Peak: 10000 x 1000 + 2000 x 2000 + 500 x 4000 nano-units = 16,000,000 = 1.6 credits.
  auto peak = turn("one");
  ASSERT_EQ(ToWire(peak.status), "completed");
  ASSERT_TRUE(peak.usage);
  EXPECT_EQ(peak.usage->model, "m1");
  EXPECT_EQ(peak.usage->input_tokens, 12000);
  EXPECT_EQ(peak.usage->cached_tokens, 10000);
  EXPECT_EQ(peak.usage->output_tokens, 500);
  EXPECT_EQ(peak.usage->reasoning_tokens, 100);
  EXPECT_EQ(peak.usage->credits_milli, 1600);
  EXPECT_DOUBLE_EQ(peak.usage->credits, 1.6);
  // The turn.completed event carries it as the client sees it.
  Json wire = agent::ToJSON(*peak.usage);
  EXPECT_EQ(wire["credits"], 1.6);
  EXPECT_EQ(wire["input_tokens"], 12000);

  // The file changes to off-peak hours: the next turn is priced at half, without a restart.
  pricing.Write(Table(kNeverPeak));
  auto offPeak = turn("two");
  ASSERT_TRUE(offPeak.usage);
  EXPECT_EQ(offPeak.usage->credits_milli, 800);
  EXPECT_DOUBLE_EQ(offPeak.usage->credits, 0.8);
}

TEST(ChatTurns, SubAgentsOverTheWire) {
  Rig rig([](agent::Options& o) { o.sub_agents = true; });
  // Title completions get a fixed answer, so they do not use the pushed scripts.
  rig.chat.SetDefaultCompletion("Title");
  // Lead and child turns run side by side; each script names the request it answers.
  rig.chat.Push(ChatScript()
                    .When("Split the work")
                    .Call(0, "s1", "spawn_agent", {{"name", "counter"}, {"task", "Count the files"}}));
  rig.chat.Push(ChatScript().When("Count the files").Text("There are 3 files."));
  rig.chat.Push(ChatScript().When("\"status\":\"running\"").Call(0, "w1", "wait_agents", Json::object()));
  rig.chat.Push(ChatScript().When("There are 3 files.").Call(0, "l1", "list_agents", Json::object()));
  rig.chat.Push(ChatScript().When("\"name\":\"counter\"").Text("Counted: 3."));
  std::string lead = rig.NewThread();
  auto log = rig.h->Wait(rig.Start(lead, "Split the work"));
  ASSERT_EQ(ToWire(FinalTurn(log).status), "completed");
  // Every pushed script was used.
  EXPECT_EQ(rig.chat.Pending(), 0u);

  auto kids = rig.h->store->ListChildren(kLocalUserID, lead).value;
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].agent_name, "counter");
  std::vector<std::string> items;
  for (const auto& it : CompletedItems(log))
    if (ToWire(it.type) == "subagent") items.push_back(it.action + ":" + ToWire(it.status) + ":" + it.output);
  EXPECT_EQ(items,
            (std::vector<std::string>{"spawn:completed:", "wait:completed:counter: completed\n", "list:completed:"}));
  // The child works without the sub-agent tools.
  for (const auto& r : rig.Streams()) {
    // The child's requests are found by their last text, which is the task it was given.
    if (r.LastText() != "Count the files") continue;
    EXPECT_EQ(r.json["messages"][0]["content"], "You are a test.");
    // A child thread has a parent, so neither its offered tools nor its body mention spawn_agent.
    EXPECT_EQ(r.body.find("spawn_agent"), std::string::npos);
  }
  auto msgs = rig.h->store->Messages(kLocalUserID, lead).value;
  std::string waited;
  for (const auto& m : msgs)
    if (m.role == "tool" && m.call_id == "w1") waited = m.text;
  EXPECT_EQ(waited, R"([{"agent_id":")" + kids[0].id +
                        R"(","name":"counter","status":"completed","reply":"There are 3 files."}])");
}

TEST(ChatTurns, InterruptedLeadDuringWaitStopsItsChildren) {
  Rig rig([](agent::Options& o) { o.sub_agents = true; });
  rig.chat.SetDefaultCompletion("Title");
  rig.chat.Push(ChatScript().When("Fan out").Call(0, "s1", "spawn_agent", {{"task", "Slow task"}}));
  // The child's stream stalls, so wait_agents cannot return before the interrupt.
  rig.chat.Push(ChatScript().When("Slow task").Text("working").Stall());
  rig.chat.Push(ChatScript().When("\"status\":\"running\"").Call(0, "w1", "wait_agents", Json::object()));
  std::string lead = rig.NewThread();
  std::string turn = rig.Start(lead, "Fan out");
  // The interrupt is sent only once the lead is blocked inside wait_agents.
  ASSERT_TRUE(rig.Await(turn, [](const Event& e) {
    return ToWire(e.type) == "item.started" && e.item && ToWire(e.item->type) == "subagent" && e.item->action == "wait";
  }));
  ASSERT_FALSE(rig.h->agent->Interrupt(kLocalUserID, turn));
  auto log = rig.h->Wait(turn);
  EXPECT_EQ(ToWire(FinalTurn(log).status), "interrupted");
  auto items = CompletedItems(log);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().action, "wait");
  EXPECT_EQ(ToWire(items.back().status), "failed");

  auto kids = rig.h->store->ListChildren(kLocalUserID, lead).value;
  ASSERT_EQ(kids.size(), 1u);
  // The stalled child stream is cut as well (no signal left: its turn already ended).
  if (auto childSignal = rig.h->agent->doneSignal(kids[0].id)) {
    ASSERT_TRUE(childSignal->WaitFor(5s));
  }
  auto detail = rig.h->store->ReadThread(kLocalUserID, kids[0].id).value;
  ASSERT_EQ(detail.turns.size(), 1u);
  EXPECT_EQ(ToWire(detail.turns[0].turn.status), "interrupted");
}
