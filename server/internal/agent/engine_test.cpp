/*
 * Tests the agent engine end to end through a Harness built on a scripted model and a fake tool.
 * They cover StartTurn's input checks, a turn's event timeline, how tool calls are gated and
 * answered, the step cap, model and tool failures, interrupts and deletes, hosted calls, and the
 * JSON and wire words of the records. Most tests script the model's replies, run one turn, then
 * inspect the event log, the requests the model received and the messages the store saved.
 * checkTimeline states what every turn must keep whatever fails.
 */
#include "agent/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/storage/store.h"
#include "base/text.h"
#include "testing/fake_tool.h"
#include "testing/scripted_model.h"

using namespace pelmora;
using namespace pelmora::agent;
using namespace pelmora::testing;
using namespace std::chrono_literals;

namespace {
const std::string kUser = kLocalUserID;

// Each test gets a fresh model script and tool, so replies scripted in one test never reach
// another.
struct Fixture {
  std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>();
  std::shared_ptr<FakeTool> tool = std::make_shared<FakeTool>();
  std::unique_ptr<Harness> h;
  // tweak runs after the model and the "fake" tool are set and before the Harness is built, so it
  // can add tools or override any option.
  explicit Fixture(std::function<void(Options&)> tweak = nullptr) {
    Options o;
    o.model = model;
    o.tools["fake"] = tool;
    if (tweak) tweak(o);
    h = std::make_unique<Harness>(o);
  }
};

// Flattens a log into comparable words: the event type alone, or "type:item type" when the event
// carries an item, e.g. "item.started:reasoning".
std::vector<std::string> types(const std::vector<Event>& log) {
  std::vector<std::string> out;
  for (const auto& e : log) {
    std::string t = ToWire(e.type);
    if (e.item) t += ":" + ToWire(e.item->type);
    out.push_back(t);
  }
  return out;
}

// Scans from the end, so with several tool answers in a request it returns the newest; "" when the
// request holds none.
std::string lastToolText(const std::vector<Message>& msgs) {
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
    if (it->role == "tool") return it->text;
  return "";
}

// Every item started is completed exactly once before turn.completed, which is last.
void checkTimeline(const std::vector<Event>& log) {
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(ToWire(log.front().type), "turn.started");
  EXPECT_EQ(ToWire(log.back().type), "turn.completed");
  std::map<std::string, int> started, completed;
  for (size_t i = 0; i < log.size(); ++i) {
    // Sequence numbers must start at 1 and have no gaps, so the log's index fixes each event's
    // seq.
    EXPECT_EQ(log[i].seq, static_cast<int64_t>(i + 1));
    if (ToWire(log[i].type) == "item.started") ++started[log[i].item->id];
    if (ToWire(log[i].type) == "item.completed") ++completed[log[i].item->id];
  }
  // Equal maps mean no item completes without having started and none stays open; the loop below
  // then requires each count to be exactly 1.
  EXPECT_EQ(started, completed);
  for (const auto& [id, n] : started) EXPECT_EQ(n, 1) << id;
}
}  // namespace

TEST(StartTurn, Validation) {
  Fixture f;
  auto th = f.h->agent->StartThread(kUser, "");
  ASSERT_TRUE(th.ok());
  std::string cjk32000, cjk32001;
  // The same three-byte sequence 32000 times; the case list shows this length is accepted and one
  // more sequence is refused, so the limit sits exactly between them.
  for (int i = 0; i < 32000; ++i) cjk32000 += "\xE4\xB8\xAD";
  cjk32001 = cjk32000 + "\xE4\xB8\xAD";
  struct Case {
    std::string text, mode;
    std::vector<std::string> images;
    bool ok;
  } cases[] = {
      {" \t\n", "", {}, false},  {cjk32001, "", {}, false},      {"hi", "build", {}, false},
      {"hi", "Plan", {}, false}, {"hi", "", {"missing"}, false}, {"hi", "", std::vector<std::string>(9, "x"), false},
      {cjk32000, "", {}, true},  {"hi", "plan", {}, true},       {"hi", "ask", {}, true},
  };
  for (const auto& c : cases) {
    TurnInput in{c.text, c.images, c.mode};
    auto r = f.h->agent->StartTurn(kUser, th.value.id, in);
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 10) << " mode=" << c.mode;
    if (!c.ok) {
      EXPECT_EQ(r.err, ErrInvalidRequest);
    }
    // Each accepted turn is waited for; otherwise the next case would find the thread busy instead
    // of testing its own input.
    if (r.ok()) f.h->Wait(r.value.id);
  }
  TurnInput in{"hi", {}, ""};
  // An unknown thread is reported as not found, not as invalid input.
  EXPECT_EQ(f.h->agent->StartTurn(kUser, "missing", in).err, ErrNotFound);
}

TEST(StartTurn, ImagesOnlyAndBusyThread) {
  Fixture f;
  Attachment att;
  att.id = "img1";
  att.user_id = kUser;
  att.mime = "image/png";
  ASSERT_FALSE(f.h->store->PutBlob(att, "PNG"));
  auto gate = base::NewSignal();
  // The gate keeps the scripted reply from finishing, so the first turn is still running when the
  // second StartTurn arrives and gets ErrThreadBusy.
  f.model->Add({{TextChunk("looking")}, nullptr, gate});
  auto th = f.h->agent->StartThread(kUser, "");
  TurnInput in{"", {"img1"}, ""};
  auto first = f.h->agent->StartTurn(kUser, th.value.id, in);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(f.h->agent->StartTurn(kUser, th.value.id, TurnInput{"again", {}, ""}).err, ErrThreadBusy);
  gate->Fire();
  auto log = f.h->Wait(first.value.id);
  auto items = CompletedItems(log);
  ASSERT_FALSE(items.empty());
  // A turn with an image and no text is valid, and the user's item keeps its empty text.
  EXPECT_EQ(ToWire(items[0].type), "user_message");
  EXPECT_EQ(items[0].text, "");
  // The item shows the image as an attachment path, while the model request below carries the
  // stored bytes inline.
  EXPECT_EQ(items[0].images, std::vector<std::string>{"/v1/attachments/img1"});
  // The image reached the model as a data URL.
  auto req = f.model->Requests().at(0);
  // The user's message is last in the first request; its data URL joins the attachment's mime type
  // with the base64 form of the blob stored above.
  EXPECT_EQ(req.back().image_data, std::vector<std::string>{"data:image/png;base64,UE5H"});
  // After turn.completed the next turn starts at once.
  auto next = f.h->agent->StartTurn(kUser, th.value.id, TurnInput{"again", {}, ""});
  ASSERT_TRUE(next.ok());
  f.h->Wait(next.value.id);
}

TEST(Steps, ReasoningThenTextTimeline) {
  Fixture f;
  // Two reasoning pieces and then two text pieces: each piece becomes one item.delta, and the
  // switch to text closes the reasoning item before the message item starts.
  f.model->Add({{ReasoningChunk("think"), ReasoningChunk("ing"), TextChunk("Hel"), TextChunk("lo")}, nullptr, nullptr});
  auto log = f.h->RunTurn("hi");
  checkTimeline(log);
  EXPECT_EQ(types(log),
            (std::vector<std::string>{"turn.started", "item.started:user_message", "item.completed:user_message",
                                      "item.started:reasoning", "item.delta", "item.delta", "item.completed:reasoning",
                                      "item.started:agent_message", "item.delta", "item.delta",
                                      "item.completed:agent_message", "turn.completed"}));
  auto items = CompletedItems(log);
  EXPECT_EQ(items[1].text, "thinking");
  EXPECT_EQ(items[2].text, "Hello");
  EXPECT_EQ(ToWire(FinalTurn(log).status), "completed");
}

TEST(Steps, ToolDispatchGates) {
  Fixture f;
  f.tool->run = [](const Ctx&, Item& item, const OutputFn& out) {
    out("line1\n");
    out("line2\n");
    item.exit_code = 0;
    return Result<std::string>(std::string("ran"));
  };
  // Three scripted replies give three requests: the first, one after the unknown tool's answer,
  // and one after the fake tool's answer.
  f.model->AddCall("c1", "nope", Json::object());
  f.model->AddCall("c2", "fake", Json::object());
  f.model->AddText("done");
  std::string tid;
  auto log = f.h->RunTurn("go", "", &tid);
  checkTimeline(log);
  auto reqs = f.model->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // An unknown tool name is answered to the model only; no item is started for it, which is why
  // three items are completed below.
  EXPECT_EQ(lastToolText(reqs[1]), "unknown tool: nope");
  EXPECT_EQ(lastToolText(reqs[2]), "ran");
  auto items = CompletedItems(log);
  // user message, the fake command, the answer: the unknown tool shows no item.
  ASSERT_EQ(items.size(), 3u);
  // The item's output is every piece passed to out, joined in order.
  EXPECT_EQ(items[1].output, "line1\nline2\n");
  EXPECT_EQ(items[1].exit_code, 0);
  EXPECT_EQ(ToWire(items[1].status), "completed");

  // A failure from the tool's argument check reaches the model prefixed "invalid arguments: ".
  // RunTurn filled tid, so this turn and the next run on the same thread.
  f.tool->begin_err = base::NewError("path is required");
  f.model->AddCall("c3", "fake", Json::object());
  f.model->AddText("ok");
  f.h->RunTurn("again", "", &tid);
  EXPECT_EQ(lastToolText(f.model->Requests().back()), "invalid arguments: path is required");

  f.tool->begin_err = nullptr;
  f.tool->run = [](const Ctx&, Item&, const OutputFn&) { return Result<std::string>(base::NewError("boom")); };
  f.model->AddCall("c4", "fake", Json::object());
  f.model->AddText("ok");
  log = f.h->RunTurn("third", "", &tid);
  EXPECT_EQ(lastToolText(f.model->Requests().back()), "error: boom");
  // A tool error fails only its own item; the model gets "error: " and the text, and the turn
  // still completes.
  EXPECT_EQ(ToWire(CompletedItems(log)[1].status), "failed");
  EXPECT_EQ(ToWire(FinalTurn(log).status), "completed");
}

TEST(Steps, ReadOnlyModeGate) {
  Fixture f([](Options& o) {
    auto w = std::make_shared<FakeTool>();
    w->name = "write_file";
    o.tools["write_file"] = w;
  });
  f.model->AddCall("c1", "write_file", Json::object());
  f.model->AddText("ok");
  auto log = f.h->RunTurn("edit it", "ask");
  ASSERT_EQ(f.model->Requests().size(), 2u);
  // In ask mode a write tool is refused with a message to the model and no item, and the spec list
  // of the first request leaves it out entirely.
  EXPECT_EQ(lastToolText(f.model->Requests().back()), "write_file is not available in ask mode (read-only)");
  EXPECT_EQ(CompletedItems(log).size(), 2u);  // no item for the refused call
  auto specs = f.model->SpecsSeen();
  for (const auto& s : specs.front()) EXPECT_NE(s.name, "write_file");
}

TEST(Steps, StopsAfter32Steps) {
  Fixture f;
  // Forty calls are scripted, but the turn sends at most 32 requests; the remaining scripted
  // replies are never consumed.
  for (int i = 0; i < 40; ++i) f.model->AddCall("c" + std::to_string(i), "fake", Json::object());
  std::string tid;
  auto log = f.h->RunTurn("loop", "", &tid);
  EXPECT_EQ(f.model->Requests().size(), 32u);
  EXPECT_EQ(ToWire(FinalTurn(log).status), "completed");
  auto saved = f.h->store->Messages(kUser, tid).value;
  // The last step's tools still run: the saved history ends with the answer to c31, the 32nd call
  // counting from c0, and the turn counts as completed, not failed.
  EXPECT_EQ(saved.back().role, "tool");
  EXPECT_EQ(saved.back().call_id, "c31");
}

TEST(Steps, ModelFailuresAndExceptions) {
  struct Case {
    Error err;
    std::string status, code;
  } cases[] = {
      {base::WrapText(ErrModel, "model error: status 500"), "failed", "model_error"},
      {base::Join(ErrModel, ErrRateLimited, "model error: status 429"), "failed", "rate_limited"},
      {base::NewError("disk on fire"), "failed", "internal"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.model->Add({{TextChunk("partial")}, c.err, nullptr});
    std::string tid;
    auto log = f.h->RunTurn("x", "", &tid);
    checkTimeline(log);
    EXPECT_EQ(ToWire(FinalTurn(log).status), c.status);
    EXPECT_EQ(FinalTurn(log).error, c.code);
    // The streamed answer's item completes failed, yet its text is saved as the last message.
    EXPECT_EQ(ToWire(CompletedItems(log).back().status), "failed");
    // The partial answer stays in the history.
    EXPECT_EQ(f.h->store->Messages(kUser, tid).value.back().text, "partial");
  }
  // A tool that throws ends its call as an error, and the turn goes on.
  Fixture f;
  // An exception from a tool is turned into an error answer for that call; the turn keeps going
  // and the scripted "ok" ends it.
  f.tool->run = [](const Ctx&, Item&, const OutputFn&) -> Result<std::string> { throw std::runtime_error("bug"); };
  f.model->AddCall("c1", "fake", Json::object());
  f.model->AddText("ok");
  auto log = f.h->RunTurn("x");
  checkTimeline(log);
  EXPECT_EQ(ToWire(FinalTurn(log).status), "completed");
}

TEST(Steps, ThrowingModelEndsTurnInternal) {
  struct Thrower : Model {
    Error Stream(const Ctx&, const std::vector<Message>&, const std::vector<ToolSpec>&, const ChunkFn&) override {
      // An exception from the model itself ends the turn failed with code internal, yet
      // checkTimeline still holds.
      throw std::runtime_error("unexpected");
    }
  };
  Options o;
  o.model = std::make_shared<Thrower>();
  Harness h(o);
  auto log = h.RunTurn("x");
  checkTimeline(log);
  EXPECT_EQ(ToWire(FinalTurn(log).status), "failed");
  EXPECT_EQ(FinalTurn(log).error, "internal");
}

TEST(Steps, InterruptDuringToolClosesCalls) {
  Fixture f;
  auto entered = base::NewSignal();
  // The tool writes output, signals that it has started, and blocks until the turn's context is
  // cancelled, so the Interrupt below lands mid-call.
  f.tool->run = [&](const Ctx& ctx, Item&, const OutputFn& out) {
    out("partial\n");
    entered->Fire();
    ctx->Done()->Wait();
    return Result<std::string>(ctx->Err());
  };
  Chunk a = CallChunk("c1", "fake", Json::object()), b = CallChunk("c2", "fake", Json::object());
  // Both calls come in one step; since c1 is still running when the interrupt arrives, c2 never
  // runs, hence one run.
  f.model->Add({{a, b}, nullptr, nullptr});
  auto th = f.h->agent->StartThread(kUser, "");
  auto turn = f.h->agent->StartTurn(kUser, th.value.id, TurnInput{"go", {}, ""});
  ASSERT_TRUE(entered->WaitFor(10s));
  // Interrupt returns a null Error on success.
  EXPECT_FALSE(f.h->agent->Interrupt(kUser, turn.value.id));
  auto log = f.h->Wait(turn.value.id);
  checkTimeline(log);
  EXPECT_EQ(ToWire(FinalTurn(log).status), "interrupted");
  EXPECT_EQ(f.tool->runs.load(), 1);
  auto items = CompletedItems(log);
  EXPECT_EQ(ToWire(items.back().status), "failed");
  EXPECT_EQ(items.back().output, "partial\n");
  auto saved = f.h->store->Messages(kUser, th.value.id).value;
  ASSERT_GE(saved.size(), 2u);
  // c1's answer is saved first; the unanswered c2 is closed with the "interrupted by user" answer
  // so every call in the history has a reply.
  EXPECT_EQ(saved[saved.size() - 2].call_id, "c1");
  EXPECT_EQ(saved.back().call_id, "c2");
  EXPECT_EQ(saved.back().text, "interrupted by user");
  // Interrupting a finished turn succeeds; another user's turn is not found.
  EXPECT_FALSE(f.h->agent->Interrupt(kUser, turn.value.id));
  EXPECT_EQ(f.h->agent->Interrupt("someone-else", turn.value.id), ErrNotFound);
}

TEST(Steps, DeletingThreadStopsItsTurn) {
  Fixture f;
  auto entered = base::NewSignal();
  f.tool->run = [&](const Ctx& ctx, Item&, const OutputFn&) {
    entered->Fire();
    ctx->Done()->Wait();
    return Result<std::string>(ctx->Err());
  };
  f.model->AddCall("c1", "fake", Json::object());
  // Five more calls are scripted; none of them may reach the model or the tool once the thread is
  // deleted.
  for (int i = 0; i < 5; ++i) f.model->AddCall("more" + std::to_string(i), "fake", Json::object());
  auto th = f.h->agent->StartThread(kUser, "");
  auto turn = f.h->agent->StartTurn(kUser, th.value.id, TurnInput{"go", {}, ""});
  ASSERT_TRUE(entered->WaitFor(10s));
  auto done = f.h->agent->doneSignal(th.value.id);
  ASSERT_TRUE(done);
  // The delete cancels the blocked tool; the done signal taken before it must fire, and the single
  // run and single request show nothing resumed afterwards.
  EXPECT_FALSE(f.h->agent->DeleteThread(kUser, th.value.id));
  EXPECT_TRUE(done->WaitFor(10s));
  EXPECT_EQ(f.tool->runs.load(), 1);  // nothing ran after the delete
  EXPECT_EQ(f.model->Requests().size(), 1u);
}

TEST(Steps, HostedCallsCompleteOnce) {
  Fixture f;
  ServerCall start{"s1", "search", "q", "", "", false, false, {}};
  ServerCall done = start;
  done.done = true;
  // A copy of start marked done with one result; it is sent twice below to check that a repeated
  // completion adds no second item.
  done.results = {SearchResult{"T", "https://example.com", "", "", ""}};
  // A hosted call that never reports done; it is the one expected to complete failed when the turn
  // ends.
  ServerCall never{"s2", "open_page", "", "https://x.test", "", false, false, {}};
  auto chunk = [](const ServerCall& sc) {
    Chunk c;
    c.server = sc;
    return c;
  };
  // The bare chunk with its flag set separates the two reasoning pieces; two reasoning items are
  // expected and only "b" is saved, so it marks a step boundary.
  f.model->Add({{ReasoningChunk("a"), Chunk{"", "", std::nullopt, std::nullopt, true, std::nullopt, nullptr},
                 chunk(start), chunk(done), chunk(done), chunk(never), ReasoningChunk("b"), TextChunk("answer")},
                nullptr,
                nullptr});
  std::string tid;
  auto log = f.h->RunTurn("search", "", &tid);
  checkTimeline(log);
  int searches = 0, failed = 0, reasoning = 0;
  for (const auto& it : CompletedItems(log)) {
    if (ToWire(it.type) == "web_search" && ToWire(it.status) == "completed") ++searches;
    if (ToWire(it.type) == "web_search" && ToWire(it.status) == "failed") ++failed;
    if (ToWire(it.type) == "reasoning") ++reasoning;
  }
  EXPECT_EQ(searches, 1);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(reasoning, 2);
  auto saved = f.h->store->Messages(kUser, tid).value;
  EXPECT_EQ(saved.back().reasoning, "b");  // only the reasoning after the step boundary is kept
}

TEST(Records, JSONForms) {
  Turn t;
  t.id = "t";
  t.thread_id = "th";
  t.status = agent::TurnStatus::Running;
  t.created_at = base::Time(std::chrono::seconds(0));
  EXPECT_EQ(base::Encode(ToJSON(t)),
            R"({"id":"t","thread_id":"th","status":"running","created_at":"1970-01-01T00:00:00Z"})");
  Item it;
  it.exit_code = 0;
  // An exit code of zero is still written, not left out as a default.
  EXPECT_NE(base::Encode(ToJSON(it)).find("\"exit_code\":0"), std::string::npos);
  Message m;
  m.role = "user";
  m.text = "hi";
  m.image_data = {"data:x"};
  // image_data is not part of a message's JSON, so inline image bytes are never written out this
  // way.
  EXPECT_EQ(base::Encode(ToJSON(m)), R"({"role":"user","text":"hi"})");
  Usage u;
  u.model = "m";
  u.credits = 2.007;
  u.tool_calls = {{"web_search", 1}, {"a", 2}};
  // tool_calls is written in key order ("a" before "web_search"), not in insertion order.
  EXPECT_EQ(base::Encode(ToJSON(u)),
            R"({"model":"m","input_tokens":0,"cached_tokens":0,"output_tokens":0,"reasoning_tokens":0,)"
            R"("model_calls":0,"tool_calls":{"a":2,"web_search":1},"credits":2.007})");
}

// The words that records keep as text: each enum's list in order, nothing past
// its end, and the comparison exact (no case folding, no trimming).
TEST(Records, WordsKeptAsText) {
  // Reads the words of enumerators 0..n, where n must be one past the last and give "", then drops
  // that empty word and joins the rest with spaces.
  auto words = [](auto first, int n) {
    std::vector<std::string> out;
    for (int i = 0; i <= n; ++i) out.push_back(ToWire(static_cast<decltype(first)>(i)));
    EXPECT_EQ(out.back(), "") << "past the end";
    out.pop_back();
    return base::JoinStrings(out, " ");
  };
  EXPECT_EQ(words(Role{}, 4), "system user assistant tool");
  // The default mode's word is empty, so the joined list starts with a space.
  EXPECT_EQ(words(Mode{}, 3), " plan ask");
  EXPECT_EQ(words(DeltaField{}, 2), "text output");
  EXPECT_EQ(words(ChangeKind{}, 4), "add update delete rename");
  EXPECT_EQ(words(UsageKind{}, 5), "model compact title memory tool");
  EXPECT_EQ(words(ProjectRole{}, 3), "owner member viewer");
  EXPECT_EQ(words(Action{}, 6), "search spawn send list wait prepare");
  for (Role r : {Role::System, Role::User, Role::Assistant, Role::Tool}) EXPECT_EQ(ParseRole(ToWire(r)), r);
  for (Mode m : {Mode::Default, Mode::Plan, Mode::Ask}) EXPECT_EQ(ParseMode(ToWire(m)), m);
  // Parsing is exact: a different case, trailing space or unknown word is refused.
  for (std::string w : {"Tool", "tool ", "build", "ASK"}) {
    EXPECT_FALSE(ParseRole(w)) << w;
    EXPECT_FALSE(ParseMode(w)) << w;
  }
  EXPECT_TRUE(IsWord("assistant", Role::Assistant));
  EXPECT_FALSE(IsWord("Assistant", Role::Assistant));
  EXPECT_FALSE(IsWord("", Role::System));
}

// Every wire word parses back to its enumerator; words outside the lists do not.
TEST(Records, WireWords) {
  // Walks enumerators from 0 until the first empty word, and requires each word to parse back to
  // the same enumerator.
  auto words = [](auto parse, auto first) {
    std::vector<std::string> out;
    for (int i = 0;; ++i) {
      auto e = static_cast<decltype(first)>(i);
      const std::string& w = ToWire(e);
      if (w.empty()) break;
      EXPECT_EQ(parse(w), e) << w;
      out.push_back(w);
    }
    return base::JoinStrings(out, " ");
  };
  EXPECT_EQ(words(ParseTurnStatus, TurnStatus{}), "running completed interrupted failed");
  EXPECT_EQ(words(ParseItemStatus, ItemStatus{}), "in_progress completed failed");
  EXPECT_EQ(words(ParseItemType, ItemType{}),
            "user_message agent_message reasoning command file_change web_search compaction memory subagent artifact");
  EXPECT_EQ(words(ParseEventType, EventType{}), "turn.started item.started item.delta item.completed turn.completed");
  for (std::string w : {"", "Running", "running ", "turn.heartbeat", "x"}) {
    EXPECT_FALSE(ParseTurnStatus(w)) << w;
    EXPECT_FALSE(ParseItemType(w)) << w;
    EXPECT_FALSE(ParseEventType(w)) << w;
  }

  // Reading: the same words; another word or another JSON type is refused.
  Event e;
  // FromJSON returns a null Error on success.
  ASSERT_FALSE(
      FromJSON(Json::parse(R"({"seq":3,"type":"item.completed","item":{"type":"memory","status":"failed"}})"), e));
  EXPECT_EQ(e.type, EventType::ItemCompleted);
  EXPECT_EQ(e.item->type, ItemType::Memory);
  EXPECT_EQ(e.item->status, ItemStatus::Failed);
  // Writing puts empty id and turn_id members out as empty strings rather than leaving them out.
  EXPECT_EQ(base::Encode(ToJSON(e)),
            R"({"seq":3,"turn_id":"","type":"item.completed","item":{"id":"","turn_id":"","type":"memory",)"
            R"("status":"failed"}})");
  for (const char* bad : {R"({"type":"turn.heartbeat"})", R"({"type":1})", R"({"turn":{"status":"done"}})"}) {
    Event out;
    // An unknown word, a non-string type or a bad nested status each fail with an error whose text
    // starts "json: member ".
    EXPECT_EQ(base::Text(FromJSON(Json::parse(bad), out)).rfind("json: member ", 0), 0u) << bad;
  }
}

TEST(Records, CloseCallsAndSpecs) {
  Message a;
  a.role = "assistant";
  a.calls = {ToolCall{"1", "x", nullptr}, ToolCall{"2", "x", nullptr}, ToolCall{"3", "x", nullptr}};
  Message answered;
  answered.role = "tool";
  answered.call_id = "2";
  // Calls 1 and 3 have no answer, so closeCalls appends one for each in call order after the
  // existing messages, each reading "interrupted by user".
  auto out = closeCalls({a, answered});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2].call_id, "1");
  EXPECT_EQ(out[3].call_id, "3");
  EXPECT_EQ(out[3].text, "interrupted by user");
  // Running closeCalls again adds nothing, and a lone tool message with no call before it is left
  // as is.
  EXPECT_EQ(closeCalls(out).size(), 4u);
  EXPECT_EQ(closeCalls({answered}).size(), 1u);

  Tools tools;
  EXPECT_TRUE(Specs(tools).empty());
  for (std::string n : {"write_file", "edit_file", "show_file"}) {
    auto t = std::make_shared<FakeTool>();
    t->name = n;
    tools[n] = t;
  }
  auto specs = Specs(tools);
  // Specs lists tools by name in sorted order, whatever order they were added in.
  EXPECT_EQ(specs[0].name, "edit_file");
  EXPECT_EQ(specs[1].name, "show_file");
  EXPECT_EQ(specs[2].name, "write_file");
}

TEST(Agent, ThreadsAndProjects) {
  Fixture f;
  std::string title81(80, 'a');
  title81 += "\xC3\xA9";
  // The text is trimmed and clipped to 80; the two-byte sequence after the 80 letters is dropped
  // whole rather than split.
  auto th = f.h->agent->StartThread(kUser, "  " + title81 + " ");
  EXPECT_EQ(th.value.title, std::string(80, 'a'));
  EXPECT_EQ(f.h->agent->CreateProject(kUser, "   ", "").err, ErrInvalidRequest);
  // A 61-character name is clipped to 60, and the creator's role is "owner".
  auto p = f.h->agent->CreateProject(kUser, std::string(61, 'p'), "");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value.name.size(), 60u);
  EXPECT_EQ(p.value.role, "owner");
  NewThread nt;
  nt.project_id = p.value.id;
  // Another user cannot create a thread in this project: the project is reported not found and no
  // thread is created for them.
  EXPECT_EQ(f.h->agent->CreateThread("other-user", nt).err, ErrNotFound);
  EXPECT_TRUE(f.h->store->ListThreads("other-user").value.empty());
  EXPECT_FALSE(f.h->agent->MoveThread(kUser, th.value.id, p.value.id));
  EXPECT_EQ(f.h->agent->MoveThread(kUser, th.value.id, "missing"), ErrNotFound);
}

// A model that streams some chunks and then throws.
class ThrowingModel : public Model {
 public:
  std::vector<Chunk> chunks;
  std::function<void()> raise;
  Error Stream(const Ctx&, const std::vector<Message>&, const std::vector<ToolSpec>&, const ChunkFn& onChunk) override {
    // Every chunk is delivered before raise, so items are open when the exception leaves Stream.
    for (const auto& c : chunks) (void)onChunk(c);  // the engine's callback never fails
    // In these tests raise always throws, so the return below is not reached.
    raise();
    return nullptr;
  }
};

TEST(Turn, EveryStartedItemIsCompletedBeforeTheEndWhateverThrows) {
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    std::function<void()> raise;
    std::vector<std::string> failed;  // item types completed "failed", in start order
  };
  // Each case lists only the item left open at the throw: a reasoning item closed by the switch to
  // text completes normally, and a thrown int is handled like a std exception.
  const std::vector<Case> cases = {
      {"reasoning open", {ReasoningChunk("hm")}, [] { throw std::runtime_error("model broke"); }, {"reasoning"}},
      {"message open",
       {ReasoningChunk("hm"), TextChunk("Hel"), TextChunk("lo")},
       [] { throw std::logic_error("model broke"); },
       {"agent_message"}},
      {"not a std exception", {TextChunk("x")}, [] { throw 42; }, {"agent_message"}},
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<ThrowingModel>();
    model->chunks = c.chunks;
    model->raise = c.raise;
    Options o;
    o.model = model;
    Harness h(o);
    auto log = h.RunTurn("go");
    SCOPED_TRACE(c.name);
    checkTimeline(log);
    EXPECT_EQ(ToWire(FinalTurn(log).status), "failed");
    EXPECT_EQ(FinalTurn(log).error, "internal");
    std::vector<std::string> failed;
    for (const auto& it : CompletedItems(log))
      if (ToWire(it.status) == "failed") failed.push_back(ToWire(it.type));
    EXPECT_EQ(failed, c.failed);
    // The failed message keeps the text that had streamed.
    for (const auto& it : CompletedItems(log)) {
      if (ToWire(it.type) == "agent_message" && c.name == "message open") {
        // The failed message keeps the text streamed before the throw, "Hel" and "lo" joined.
        EXPECT_EQ(it.text, "Hello");
      }
    }
  }
  // A tool that throws something that is no std::exception while its item is open.
  Fixture f;
  // A tool that throws an int after writing output: its command item must still complete failed,
  // keeping that output.
  f.tool->run = [](const Ctx&, Item&, const OutputFn& out) -> Result<std::string> {
    out("partial");
    throw 7;
  };
  f.model->AddCall("c1", "fake", Json::object());
  auto log = f.h->RunTurn("go");
  checkTimeline(log);
  auto items = CompletedItems(log);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(ToWire(items.back().type), "command");
  EXPECT_EQ(ToWire(items.back().status), "failed");
  EXPECT_EQ(items.back().output, "partial");
}
