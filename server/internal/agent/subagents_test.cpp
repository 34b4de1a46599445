/*
 * Tests run a whole engine (Harness) against a ThreadModel, where model->For(text) holds the
 * script for the thread whose turn starts with that text. Lead scripts issue the sub-agent tool
 * calls, and child scripts answer the tasks those calls hand out. Results are read back from the
 * store: the text each tool call returned comes from the saved "tool" messages, the children from
 * ListChildren, and the subagent items from the completed items in a turn's event log. Gates hold
 * a scripted step until they are fired, which keeps a child at work while the lead acts. TearDown
 * fires every gate and then drains the engine, so no child turn outlives its test.
 */
#include "agent/subagents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/text.h"
#include "testing/scripted_model.h"

namespace pelmora::agent {
namespace {

using namespace std::chrono_literals;
using pelmora::testing::AwaitEvent;
using pelmora::testing::CallChunk;
using pelmora::testing::CompletedItems;
using pelmora::testing::FinalTurn;
using pelmora::testing::Harness;
using pelmora::testing::ScriptedModel;
using pelmora::testing::ScriptStep;
using pelmora::testing::TextChunk;
using pelmora::testing::ThreadModel;

// Every thread in these tests belongs to this one local user, so ownership checks never get in the
// way.
const std::string kUser = kLocalUserID;

// One model step that emits all the given chunks in a single response, with no error and no gate;
// several tool calls in one response run in one lead step.
ScriptStep Calls(std::vector<Chunk> chunks) { return {std::move(chunks), nullptr, nullptr}; }
// One model step whose text is held back until the gate fires; this is how a child is kept in the
// "running" state for as long as a test needs.
ScriptStep Held(const std::string& text, const SignalPtr& gate) { return {{TextChunk(text)}, nullptr, gate}; }

// Lets every task of an engine end before it goes (child turns may outlive the lead's).
void Drain(Agent& agent) {
  // The wait is bounded, so a turn that never ends makes the assert below fail instead of hanging
  // the suite.
  agent.Wait(30s);
  ASSERT_EQ(agent.tasks(), 0);
}

// Matches the start of a subagent item with the given action, such as "wait"; tests use it to know
// the lead has reached that call before they act.
bool StartedAction(const Event& e, const std::string& action) {
  return ToWire(e.type) == "item.started" && e.item && ToWire(e.item->type) == "subagent" && e.item->action == action;
}

// Only completed items of type subagent, in the order the log completed them.
std::vector<Item> SubagentItems(const std::vector<Event>& log) {
  std::vector<Item> out;
  for (auto& it : CompletedItems(log))
    if (ToWire(it.type) == "subagent") out.push_back(it);
  return out;
}

class SubAgentsTest : public ::testing::Test {
 protected:
  // Sub-agents are switched on for the shared harness; the last test builds its own harness with
  // them off.
  SubAgentsTest() : h(Opts(model, true)) {}

  static Options Opts(std::shared_ptr<ThreadModel> m, bool subAgents) {
    Options o;
    o.model = std::move(m);
    o.sub_agents = subAgents;
    return o;
  }

  void TearDown() override {
    // The gates must fire before Drain: a child held on an unfired gate never ends, and Drain
    // would then fail after 30 s.
    for (auto& g : gates) g->Fire();
    Drain(*h.agent);
  }

  // Every gate handed out is recorded, so TearDown can release it even when a test stops early.
  SignalPtr Gate() {
    gates.push_back(base::NewSignal());
    return gates.back();
  }

  std::string NewLead() {
    auto th = h.agent->StartThread(kUser, "lead");
    EXPECT_FALSE(th.err);
    return th.value.id;
  }

  // A child created directly (as spawn does); it has never run a turn.
  std::string NewChild(const std::string& lead, const std::string& name) {
    NewThread req;
    req.title = name;
    req.agent_name = name;
    req.parent_id = lead;
    // Created through CreateThread, not spawn_agent, so the child exists with no turn and reports
    // "idle".
    auto th = h.agent->CreateThread(kUser, req);
    EXPECT_FALSE(th.err);
    return th.value.id;
  }

  // Reports an error as a test failure, but still returns the (then empty) turn id.
  std::string Start(const std::string& thread, const std::string& text) {
    TurnInput in;
    in.text = text;
    auto t = h.agent->StartTurn(kUser, thread, in);
    EXPECT_FALSE(t.err) << base::Text(t.err);
    return t.value.id;
  }

  // The result text the model got for a call, from the thread's saved messages.
  std::string ToolText(const std::string& thread, const std::string& callID) {
    // Tool results are saved as messages with role "tool" and the call's id; the fallback string
    // names the missing call, so a failed comparison shows which call had no result.
    auto msgs = h.store->Messages(kUser, thread);
    for (const auto& m : msgs.value)
      if (m.role == "tool" && m.call_id == callID) return m.text;
    return "<no result for " + callID + ">";
  }

  std::vector<Thread> Children(const std::string& lead) { return h.store->ListChildren(kUser, lead).value; }

  // A turn's whole log once it has ended (bounded, so a turn that never ends fails the test).
  std::vector<Event> Wait(const std::string& turnID) {
    // Follow replays from event 0 and then follows until the turn ends. The 60 s heartbeat is
    // longer than the 30 s bound, and fn ignores null events anyway, so the log holds only real
    // events.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    std::vector<Event> log;
    (void)Follow(ctx, *h.store, kUser, turnID, 0, 60s, [&](const Event* e) -> Error {
      if (e) log.push_back(*e);
      return nullptr;
    });
    cancel();
    return log;
  }

  // The latest turn of a thread once it has ended (still "running" when it did not within 30 s).
  Turn LatestTurn(const std::string& thread) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
    (void)waitThread(*h.agent, ctx, thread);  // a turn still running after 30 s shows as such
    cancel();
    auto d = h.store->ReadThread(kUser, thread);
    // A thread with no turn, or one that could not be read, yields a default Turn.
    if (d.err || d.value.turns.empty()) return {};
    return d.value.turns.back().turn;
  }

  // It must be declared before h: members are built in declaration order, and h's constructor
  // passes model through Opts.
  std::shared_ptr<ThreadModel> model = std::make_shared<ThreadModel>();
  Harness h;
  std::vector<SignalPtr> gates;
};

// The two spawns come in one response: the first has no name and the second a blank one, so both
// get generated names.
TEST_F(SubAgentsTest, SpawnWaitAndListReportChildren) {
  auto& lead = model->For("split the work");
  lead.Add(Calls({CallChunk("s1", "spawn_agent", {{"task", "task one"}}),
                  CallChunk("s2", "spawn_agent", {{"name", "  "}, {"task", "task two"}})}));
  lead.AddCall("w1", "wait_agents", Json::object());
  lead.AddCall("l1", "list_agents", Json::object());
  lead.AddText("all done");
  model->For("task one").AddText("report one");
  model->For("task two").AddText("report two");

  std::string leadID;
  // RunTurn creates the lead thread, runs its turn to the end and fills leadID.
  auto log = h.RunTurn("split the work", "", &leadID);
  EXPECT_EQ(ToWire(FinalTurn(log).status), "completed");

  auto kids = Children(leadID);
  ASSERT_EQ(kids.size(), 2u);
  // Names are numbered by how many children existed at spawn time: with 0 existing the first
  // becomes agent-1, and with 1 the next becomes agent-2.
  EXPECT_EQ(kids[0].agent_name, "agent-1");
  EXPECT_EQ(kids[0].title, "agent-1");
  EXPECT_EQ(kids[1].agent_name, "agent-2");
  for (const auto& k : kids) EXPECT_EQ(k.parent_id, leadID);
  const std::string a = kids[0].id, b = kids[1].id;

  // spawn_agent answers at once with "running"; it never waits for the child.
  EXPECT_EQ(ToolText(leadID, "s1"), R"({"agent_id":")" + a + R"(","name":"agent-1","status":"running"})");
  // With no agent_ids, wait_agents reports every child in ListChildren order with its reply;
  // list_agents below gives the same entries without a reply.
  EXPECT_EQ(ToolText(leadID, "w1"), R"([{"agent_id":")" + a +
                                        R"(","name":"agent-1","status":"completed","reply":"report one"},)"
                                        R"({"agent_id":")" +
                                        b + R"(","name":"agent-2","status":"completed","reply":"report two"}])");
  EXPECT_EQ(ToolText(leadID, "l1"), R"([{"agent_id":")" + a +
                                        R"(","name":"agent-1","status":"completed"},)"
                                        R"({"agent_id":")" +
                                        b + R"(","name":"agent-2","status":"completed"}])");

  auto items = SubagentItems(log);
  // Four items are expected: two spawns, the wait and the list.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].action, "spawn");
  EXPECT_EQ(items[0].title, "agent-1");
  EXPECT_EQ(items[0].text, "task one");
  EXPECT_EQ(items[0].agent_ids, std::vector<std::string>{a});
  EXPECT_EQ(items[1].agent_ids, std::vector<std::string>{b});
  EXPECT_EQ(items[2].action, "wait");
  EXPECT_EQ(ToWire(items[2].status), "completed");
  EXPECT_EQ(items[2].text, "agent-1, agent-2");
  EXPECT_EQ(items[2].agent_ids, (std::vector<std::string>{a, b}));
  // One line per finished child, in the order they finished.
  EXPECT_TRUE(items[2].output == "agent-1: completed\nagent-2: completed\n" ||
              items[2].output == "agent-2: completed\nagent-1: completed\n")
      << items[2].output;
  EXPECT_EQ(items[3].action, "list");
  EXPECT_EQ(items[3].agent_ids, (std::vector<std::string>{a, b}));

  // Nothing ran any more at the end: no reminder, four lead steps.
  EXPECT_EQ(lead.Requests().size(), 4u);
  // The lead is offered the four tools; a child none of them.
  auto leadSpecs = lead.SpecsSeen().at(0);
  ASSERT_EQ(leadSpecs.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(leadSpecs[i].name, kSubAgentTools[i]);
  EXPECT_TRUE(model->For("task one").SpecsSeen().at(0).empty());
}

// These encodings are compared byte for byte, so any change to a description, a property or the
// required list in subAgentSpecs must be made here too.
TEST_F(SubAgentsTest, ToolSpecsAreExact) {
  auto specs = subAgentSpecs();
  ASSERT_EQ(specs.size(), 4u);
  EXPECT_EQ(base::Encode(specs[0].schema),
            R"({"type":"object","properties":{"name":{"type":"string","description":"Short role name, e.g. )"
            R"(researcher, reviewer"},"task":{"type":"string","description":"Full instructions and the expected )"
            R"(output"}},"required":["name","task"]})");
  EXPECT_EQ(base::Encode(specs[1].schema),
            R"({"type":"object","properties":{"agent_id":{"type":"string"},"message":{"type":"string"}},)"
            R"("required":["agent_id","message"]})");
  EXPECT_EQ(base::Encode(specs[2].schema),
            R"({"type":"object","properties":{"agent_ids":{"type":"array","items":{"type":"string"}},)"
            R"("timeout_seconds":{"type":"integer","description":"Default 600, max 1800"}}})");
  EXPECT_EQ(base::Encode(specs[3].schema), R"({"type":"object","properties":{}})");
  EXPECT_EQ(specs[3].description, "List your sub-agents with their status.");
}

// helper belongs to this lead and has never run. stranger belongs to a second lead, so for this
// lead it is not a child.
TEST_F(SubAgentsTest, SendStartsIdleChildAndRefusesBusyOrForeignOnes) {
  std::string leadID = NewLead();
  std::string helper = NewChild(leadID, "helper");
  std::string stranger = NewChild(NewLead(), "stranger");
  SignalPtr gate = Gate();
  model->For("do X").Add(Held("X done", gate));
  auto& lead = model->For("delegate");
  // All five calls run in one step. s1 starts helper, which is then held on the gate, so s2 finds
  // it busy; s3 names a foreign thread and s4 sends a blank message.
  lead.Add(Calls({CallChunk("l1", "list_agents", Json::object()),
                  CallChunk("s1", "send_agent", {{"agent_id", helper}, {"message", "do X"}}),
                  CallChunk("s2", "send_agent", {{"agent_id", helper}, {"message", "again"}}),
                  CallChunk("s3", "send_agent", {{"agent_id", stranger}, {"message", "hi"}}),
                  CallChunk("s4", "send_agent", {{"agent_id", helper}, {"message", "  "}})}));
  // Awaits only helper; its wait ends once the gate below is fired.
  lead.AddCall("w1", "wait_agents", {{"agent_ids", {helper}}});
  lead.AddText("ok");

  std::string turnID = Start(leadID, "delegate");
  // The gate is fired only after the wait item has started, so the wait really blocks on a running
  // child.
  ASSERT_TRUE(AwaitEvent(*h.store, turnID, [](const Event& e) { return StartedAction(e, "wait"); }));
  gate->Fire();
  auto log = Wait(turnID);
  EXPECT_EQ(ToWire(FinalTurn(log).status), "completed");

  EXPECT_EQ(ToolText(leadID, "l1"), R"([{"agent_id":")" + helper + R"(","name":"helper","status":"idle"}])");
  EXPECT_EQ(ToolText(leadID, "s1"), R"({"agent_id":")" + helper + R"(","status":"running"})");
  EXPECT_EQ(ToolText(leadID, "s2"), "error: agent is still working; wait_agents first");
  EXPECT_EQ(ToolText(leadID, "s3"), "error: unknown agent_id; call list_agents");
  EXPECT_EQ(ToolText(leadID, "s4"), "error: send_agent needs agent_id and message");
  EXPECT_EQ(ToolText(leadID, "w1"),
            R"([{"agent_id":")" + helper + R"(","name":"helper","status":"completed","reply":"X done"}])");

  // The refused calls before any item show none; the busy child's shows as failed.
  auto items = SubagentItems(log);
  // Four items are expected: the list, s1 (completed) and s2 (failed). s3 and s4 add none, because
  // they fail before their item starts. The wait is the fourth.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].action, "list");
  EXPECT_EQ(items[1].action, "send");
  EXPECT_EQ(ToWire(items[1].status), "completed");
  EXPECT_EQ(items[1].title, "helper");
  EXPECT_EQ(items[1].text, "do X");
  EXPECT_EQ(ToWire(items[2].status), "failed");
  EXPECT_EQ(items[2].output, "agent is still working; wait_agents first");
  EXPECT_EQ(items[3].action, "wait");
  // Only s1 started a turn on helper; the busy refusal of s2 added none.
  EXPECT_EQ(h.store->ReadThread(kUser, helper).value.turns.size(), 1u);
  EXPECT_TRUE(h.store->ReadThread(kUser, stranger).value.turns.empty());
}

TEST_F(SubAgentsTest, SpawnLimitsAndNames) {
  // A ninth child is refused even when all eight are idle.
  std::string full = NewLead();
  // Eight children made directly, none with a turn: the limit counts children whether they work or
  // not.
  for (int i = 0; i < 8; ++i) NewChild(full, "idle-" + std::to_string(i));
  model->For("one more").AddCall("s9", "spawn_agent", {{"task", "t9"}});
  std::string fullTurn = Start(full, "one more");
  auto fullLog = Wait(fullTurn);
  EXPECT_EQ(ToolText(full, "s9"), "error: at most 8 sub-agents per thread; reuse one with send_agent");
  // The refusal happens before any item starts, so the log has no subagent item at all.
  EXPECT_TRUE(SubagentItems(fullLog).empty());
  EXPECT_EQ(Children(full).size(), 8u);

  // Children join their lead's project.
  auto project = h.agent->CreateProject(kUser, "site", "");
  ASSERT_FALSE(project.err);
  NewThread leadReq;
  leadReq.title = "lead";
  leadReq.project_id = project.value.id;
  std::string leadID = h.agent->CreateThread(kUser, leadReq).value.id;
  std::string longName;
  // 50 runes, ten more than the 40-rune clip applied to the spawn item's title.
  for (int i = 0; i < 50; ++i) longName += "ж";
  // A task long enough that the child's StartTurn refuses it, which exercises the failure after
  // the child thread has been created.
  std::string hugeTask(32001, 'a');
  model->For("names").Add(Calls({
      CallChunk("blank", "spawn_agent", {{"name", "x"}, {"task", " \n "}}),
      CallChunk("noobj", "spawn_agent", Json::array({"task"})),
      CallChunk("badtype", "spawn_agent", {{"name", 7}, {"task", "t"}}),
      CallChunk("long", "spawn_agent", {{"name", longName}, {"task", "long name task"}}),
      CallChunk("huge", "spawn_agent", {{"name", "huge"}, {"task", hugeTask}}),
      CallChunk("w", "wait_agents", {{"agent_ids", {"nope", "also-nope"}}}),
  }));
  auto log = Wait(Start(leadID, "names"));
  for (const char* id : {"blank", "noobj", "badtype"})
    EXPECT_EQ(ToolText(leadID, id), "error: spawn_agent needs a task") << id;
  EXPECT_EQ(ToolText(leadID, "w"), "error: no sub-agents to wait for");

  // A task the child's turn refuses: the call fails, the child stays without a turn.
  EXPECT_EQ(ToolText(leadID, "huge"), "error: invalid request");

  auto kids = Children(leadID);
  ASSERT_EQ(kids.size(), 2u);
  // agent_name ends up at 40 runes, while the thread title keeps all 50.
  EXPECT_EQ(base::RuneCount(kids[0].agent_name), 40u);
  EXPECT_EQ(kids[0].title, longName);
  EXPECT_EQ(kids[0].project_id, project.value.id);
  EXPECT_EQ(kids[1].agent_name, "huge");
  // The thread was created before its turn was refused, so the child remains, with no turn.
  EXPECT_TRUE(h.store->ReadThread(kUser, kids[1].id).value.turns.empty());
  // Only the long-name spawn and the refused huge one started items; the three invalid calls
  // failed before starting.
  auto items = SubagentItems(log);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].title, kids[0].agent_name);
  EXPECT_EQ(items[0].text, "long name task");
  EXPECT_EQ(ToWire(items[0].status), "completed");
  EXPECT_EQ(ToWire(items[1].status), "failed");
  EXPECT_EQ(items[1].output, "invalid request");
  EXPECT_EQ(items[1].agent_ids, std::vector<std::string>{kids[1].id});
}

TEST_F(SubAgentsTest, WaitReportsIdleFailedAndClippedChildren) {
  std::string leadID = NewLead();
  std::string sleeper = NewChild(leadID, "sleeper");
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "ж";
  // A step with no chunks and an error, so the child's turn ends failed with no answer text.
  model->For("fail please").Add({{}, base::Wrap(ErrModel, "provider down"), nullptr});
  model->For("talk a lot").AddText(big);
  model->For("collect").Add(Calls({CallChunk("s1", "spawn_agent", {{"name", "broken"}, {"task", "fail please"}}),
                                   CallChunk("s2", "spawn_agent", {{"name", "talker"}, {"task", "talk a lot"}}),
                                   CallChunk("w", "wait_agents", {{"timeout_seconds", "soon"}})}));
  Wait(Start(leadID, "collect"));

  auto parsed = base::Parse(ToolText(leadID, "w"));
  ASSERT_FALSE(parsed.err) << ToolText(leadID, "w");
  const Json& res = parsed.value;
  ASSERT_EQ(res.size(), 3u);
  EXPECT_EQ(res[0]["agent_id"], sleeper);
  EXPECT_EQ(res[0]["status"], "idle");
  // An idle child carries an empty reply, and the encoded result leaves the key out.
  EXPECT_FALSE(res[0].contains("reply"));
  EXPECT_EQ(res[1]["name"], "broken");
  EXPECT_EQ(res[1]["status"], "failed");
  // A finished turn without any answer text gets the "(no reply)" placeholder.
  EXPECT_EQ(res[1]["reply"], "(no reply)");
  EXPECT_EQ(res[2]["status"], "completed");
  std::string reply = res[2]["reply"].get<std::string>();
  // The 20000-rune answer comes back clipped to kMaxSubAgentReply runes.
  EXPECT_EQ(base::RuneCount(reply), kMaxSubAgentReply);
  EXPECT_EQ(reply, base::clip(big, kMaxSubAgentReply));
}

TEST(SubAgentWaitTimeout, ClampsRequestedSeconds) {
  struct Case {
    int64_t in;
    int64_t want;
  };
  // 0 and -3 fall back to 600, 1 and 1800 pass through unchanged, and 5000 is capped at 1800.
  for (auto c : {Case{0, 600}, Case{-3, 600}, Case{1, 1}, Case{1800, 1800}, Case{5000, 1800}})
    EXPECT_EQ(waitTimeout(c.in).count(), c.want) << c.in;
}

TEST_F(SubAgentsTest, WaitTimesOutAndLeadIsRemindedOnce) {
  SignalPtr gate = Gate();
  model->For("slow job").Add(Held("partial", gate));
  auto& lead = model->For("go");
  lead.AddCall("s1", "spawn_agent", {{"name", "slow"}, {"task", "slow job"}});
  // A one-second timeout while the child is held, so the wait ends with the child still running.
  lead.AddCall("w1", "wait_agents", {{"timeout_seconds", 1}});
  lead.AddText("done");
  lead.AddText("really done");

  std::string leadID;
  auto log = h.RunTurn("go", "", &leadID);
  EXPECT_EQ(ToWire(FinalTurn(log).status), "completed");
  auto kids = Children(leadID);
  ASSERT_EQ(kids.size(), 1u);
  // A child still at work: reported running, without a (partial) reply.
  EXPECT_EQ(ToolText(leadID, "w1"), R"([{"agent_id":")" + kids[0].id + R"(","name":"slow","status":"running"}])");
  auto items = SubagentItems(log);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(ToWire(items[1].status), "completed");
  // A running child adds no output line. The wait still completes, because only the wait's own
  // timeout ran out, not the lead's context.
  EXPECT_EQ(items[1].output, "");

  // The final answer came while the child ran: one reminder, one more step, then the turn ends.
  auto reqs = lead.Requests();
  // Four requests: the first yields the spawn, the second the wait and the third the answer
  // "done". The reminder then triggers a fourth, answered with "really done", and the turn ends
  // even though the child still runs.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].back().role, "user");
  EXPECT_EQ(reqs[3].back().text, kSubAgentReminder);
  int reminders = 0;
  for (const auto& m : h.store->Messages(kUser, leadID).value) reminders += m.text == kSubAgentReminder;
  EXPECT_EQ(reminders, 1);

  // The child outlives the lead's turn and finishes on its own.
  EXPECT_TRUE(h.store->Thread(kUser, kids[0].id).value.running);
  gate->Fire();
  EXPECT_EQ(ToWire(LatestTurn(kids[0].id).status), "completed");
}

TEST_F(SubAgentsTest, InterruptDuringWaitInterruptsChildren) {
  // The gates are created inline and never fired here; TearDown releases them after the children
  // have been interrupted.
  model->For("a").Add(Held("a...", Gate()));
  model->For("b").Add(Held("b...", Gate()));
  auto& lead = model->For("fan out");
  lead.Add(Calls({CallChunk("s1", "spawn_agent", {{"task", "a"}}), CallChunk("s2", "spawn_agent", {{"task", "b"}})}));
  lead.AddCall("w1", "wait_agents", Json::object());

  std::string leadID = NewLead();
  std::string turnID = Start(leadID, "fan out");
  ASSERT_TRUE(AwaitEvent(*h.store, turnID, [](const Event& e) { return StartedAction(e, "wait"); }));
  // Interrupt returns an error value, so false means the interrupt was accepted.
  ASSERT_FALSE(h.agent->Interrupt(kUser, turnID));
  auto log = Wait(turnID);

  EXPECT_EQ(ToWire(FinalTurn(log).status), "interrupted");
  auto items = SubagentItems(log);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].action, "wait");
  EXPECT_EQ(ToWire(items[2].status), "failed");
  // The cancelled wait_agents call hands the model this text as its tool result.
  EXPECT_EQ(ToolText(leadID, "w1"), "interrupted by user");
  auto kids = Children(leadID);
  ASSERT_EQ(kids.size(), 2u);
  // Interrupting the lead also ended both held children as interrupted.
  for (const auto& k : kids) EXPECT_EQ(ToWire(LatestTurn(k.id).status), "interrupted") << k.agent_name;
}

TEST_F(SubAgentsTest, DeletingLeadWithRunningTurnStopsChildren) {
  SignalPtr childGate = Gate(), leadGate = Gate();
  model->For("background").Add(Held("working", childGate));
  auto& lead = model->For("start and think");
  lead.AddCall("s1", "spawn_agent", {{"task", "background"}});
  // The lead's second step is held, so its turn is still running when the thread is deleted.
  lead.Add(Held("thinking", leadGate));

  std::string leadID = NewLead();
  std::string turnID = Start(leadID, "start and think");
  ASSERT_TRUE(AwaitEvent(*h.store, turnID,
                         [](const Event& e) { return ToWire(e.type) == "item.delta" && e.delta == "thinking"; }));
  auto kids = Children(leadID);
  ASSERT_EQ(kids.size(), 1u);
  // Taken while the lead's turn is still registered; it fires once that turn ends.
  SignalPtr leadDone = h.agent->doneSignal(leadID);
  ASSERT_TRUE(leadDone);

  ASSERT_FALSE(h.agent->DeleteThread(kUser, leadID));
  EXPECT_TRUE(leadDone->WaitFor(30s));
  // Deleting the lead stopped its running child, whose latest turn ends interrupted.
  EXPECT_EQ(ToWire(LatestTurn(kids[0].id).status), "interrupted");
}

TEST_F(SubAgentsTest, SubAgentToolsOnlyForLeadsOfEnabledEngines) {
  // A child thread: the names fall through to the registered tools.
  std::string child = NewChild(NewLead(), "worker");
  // A child thread makes the same calls a lead would; they are looked up among the ordinary tools,
  // which do not know them.
  model->For("child work")
      .Add(Calls(
          {CallChunk("c1", "spawn_agent", {{"task", "nested"}}), CallChunk("c2", "list_agents", Json::object())}));
  auto log = Wait(Start(child, "child work"));
  EXPECT_EQ(ToolText(child, "c1"), "unknown tool: spawn_agent");
  EXPECT_EQ(ToolText(child, "c2"), "unknown tool: list_agents");
  EXPECT_TRUE(SubagentItems(log).empty());
  EXPECT_TRUE(Children(child).empty());
  EXPECT_TRUE(model->For("child work").SpecsSeen().at(0).empty());

  // An engine without sub-agents: a lead gets neither the tools nor the calls.
  auto plain = std::make_shared<ThreadModel>();
  // A separate engine with sub_agents off, so here even a thread without a parent gets neither the
  // specs nor the calls.
  Harness off(Opts(plain, false));
  plain->For("solo").AddCall("c1", "spawn_agent", {{"task", "x"}});
  std::string soloID;
  off.RunTurn("solo", "", &soloID);
  auto msgs = off.store->Messages(kUser, soloID).value;
  bool found = false;
  for (const auto& m : msgs)
    if (m.role == "tool" && m.call_id == "c1") found = m.text == "unknown tool: spawn_agent";
  EXPECT_TRUE(found);
  EXPECT_TRUE(plain->For("solo").SpecsSeen().at(0).empty());
  EXPECT_TRUE(off.store->ListChildren(kUser, soloID).value.empty());
  // TearDown drains only h, so this second engine is drained here.
  Drain(*off.agent);
}

}  // namespace
}  // namespace pelmora::agent
