// Sub-agents: child threads that work in parallel for a lead thread.
#include "agent/subagents.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/text.h"

namespace pelmora::agent {

const char* const kSubAgentTools[4] = {"spawn_agent", "send_agent", "wait_agents", "list_agents"};
const char* const kSubAgentReminder =
    "[system] Some sub-agents are still running. Call wait_agents to collect their results before giving your "
    "final answer, or send_agent to redirect them.";

namespace {

constexpr size_t kMaxNameRunes = 40;
constexpr int64_t kDefaultWaitSeconds = 600;
constexpr int64_t kMaxWaitSeconds = 1800;

Json prop(const char* type, const char* description = nullptr) {
  Json p = Json::object();
  p["type"] = type;
  if (description) p["description"] = description;
  return p;
}

Json schema(Json properties, std::vector<std::string> required = {}) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  if (!required.empty()) s["required"] = required;
  return s;
}

// The sub-agent threads of a lead, oldest first; none when the store fails.
std::vector<Thread> children(Agent& agent, const std::string& user, const Thread& lead) {
  auto kids = agent.options().store->ListChildren(user, lead.id);
  if (kids.err) return {};
  return kids.value;
}

// The child of the lead with exactly this id.
bool child(Agent& agent, const std::string& user, const Thread& lead, const std::string& id, Thread* out) {
  for (auto& k : children(agent, user, lead))
    if (k.id == id) {
      *out = std::move(k);
      return true;
    }
  return false;
}

// One child as the lead model sees it: status of its latest turn and the
// text of that turn's last non-blank answer.
ChildResult result(Agent& agent, const std::string& user, const Thread& kid) {
  ChildResult out;
  out.agent_id = kid.id;
  out.name = kid.agent_name;
  out.status = kChildIdle;
  auto d = agent.options().store->ReadThread(user, kid.id);
  if (d.err || d.value.turns.empty()) return out;
  const TurnDetail& last = d.value.turns.back();
  out.status = ToWire(last.turn.status);
  // A turn still at work has no report yet: a message it is streaming is not final.
  if (last.turn.status == TurnStatus::Running) return out;
  for (auto it = last.items.rbegin(); it != last.items.rend(); ++it)
    if (it->type == ItemType::AgentMessage && !base::TrimSpace(it->text).empty()) {
      out.reply = base::clip(it->text, kMaxSubAgentReply);
      break;
    }
  if (out.reply.empty()) out.reply = "(no reply)";
  return out;
}

// The item of one sub-agent call, not yet started.
Item subagentItem() {
  Item item;
  item.type = ItemType::Subagent;
  return item;
}

// The children wait_agents awaits: those with the given ids in the order
// given (ids of no child skipped, a repeated id awaited twice), or all of
// them when no id is given.
std::vector<Thread> awaitedOf(const std::vector<Thread>& kids, const std::vector<std::string>& ids) {
  if (ids.empty()) return kids;
  std::vector<Thread> out;
  for (const auto& id : ids)
    for (const auto& k : kids)
      if (k.id == id) {
        out.push_back(k);
        break;
      }
  return out;
}

Json object(std::initializer_list<std::pair<const char*, std::string>> members) {
  Json j = Json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

}  // namespace

std::vector<ToolSpec> subAgentSpecs() {
  Json spawnProps = Json::object();
  spawnProps["name"] = prop("string", "Short role name, e.g. researcher, reviewer");
  spawnProps["task"] = prop("string", "Full instructions and the expected output");
  Json sendProps = Json::object();
  sendProps["agent_id"] = prop("string");
  sendProps["message"] = prop("string");
  Json ids = prop("array");
  ids["items"] = prop("string");
  Json waitProps = Json::object();
  waitProps["agent_ids"] = std::move(ids);
  waitProps["timeout_seconds"] = prop("integer", "Default 600, max 1800");
  return {
      {"spawn_agent",
       "Start a sub-agent on an independent task. It runs in parallel in its own thread with the same tools "
       "(except sub-agents) and replies with a final report. Returns immediately with its agent_id. Give it a "
       "complete, self-contained task: it cannot see this conversation.",
       schema(spawnProps, {"name", "task"})},
      {"send_agent",
       "Send a follow-up instruction to an idle sub-agent; it starts working again. Fails while it is still "
       "working.",
       schema(sendProps, {"agent_id", "message"})},
      {"wait_agents",
       "Wait until the given sub-agents (all of yours when empty) finish their current work and return each "
       "one's status and final reply.",
       schema(waitProps)},
      {"list_agents", "List your sub-agents with their status.", schema(Json::object())},
  };
}

std::chrono::seconds waitTimeout(int64_t requested) {
  if (requested < 1) return std::chrono::seconds(kDefaultWaitSeconds);
  if (requested > kMaxWaitSeconds) return std::chrono::seconds(kMaxWaitSeconds);
  return std::chrono::seconds(requested);
}

Error waitThread(Agent& agent, const Ctx& ctx, const std::string& threadID) {
  SignalPtr done = agent.doneSignal(threadID);
  if (!done) return nullptr;
  base::WaitAny({done, ctx->Done()});
  if (done->Fired()) return nullptr;
  return ctx->Err();
}

Result<std::string> SubAgents::agentCall(const Ctx& ctx, const std::string&, const std::string& name,
                                         const Json& args) {
  if (name == "spawn_agent") return spawnAgent(args);
  if (name == "send_agent") return sendAgent(args);
  if (name == "list_agents") return listAgents();
  if (name == "wait_agents") return waitAgents(ctx, args);
  return "unknown tool: " + name;
}

std::string SubAgents::agentFailed(Item& item, const std::string& text) {
  if (!item.id.empty()) {
    item.output = text;
    events_.complete(item, ItemStatus::Failed);
  }
  return "error: " + text;
}

std::string SubAgents::spawnAgent(const Json& args) {
  Item item = subagentItem();
  std::string rawName, task;
  if (base::JsonReader(args).Str("name", rawName).Str("task", task).err() || base::TrimSpace(task).empty())
    return agentFailed(item, "spawn_agent needs a task");
  std::vector<Thread> kids = children(*agent_, user_, thread_);
  if (kids.size() >= kMaxSubAgents)
    return agentFailed(
        item, "at most " + std::to_string(kMaxSubAgents) + " sub-agents per thread; reuse one with send_agent");
  std::string agentName = base::TrimSpace(rawName);
  if (agentName.empty()) agentName = "agent-" + std::to_string(kids.size() + 1);
  item.action = ToWire(Action::Spawn);
  item.title = base::clip(agentName, kMaxNameRunes);
  item.text = task;
  events_.start(item);
  NewThread req;
  req.title = agentName;
  req.agent_name = agentName;
  req.project_id = thread_.project_id;
  req.parent_id = thread_.id;
  auto kid = agent_->CreateThread(user_, req);
  if (kid.err) return agentFailed(item, base::Text(kid.err));
  item.agent_ids = {kid.value.id};
  TurnInput in;
  in.text = task;
  auto turn = agent_->StartTurn(user_, kid.value.id, in);
  if (turn.err) return agentFailed(item, base::Text(turn.err));
  events_.complete(item, ItemStatus::Completed);
  return base::Encode(
      object({{"agent_id", kid.value.id}, {"name", kid.value.agent_name}, {"status", ToWire(TurnStatus::Running)}}));
}

std::string SubAgents::sendAgent(const Json& args) {
  Item item = subagentItem();
  std::string id, message;
  if (base::JsonReader(args).Str("agent_id", id).Str("message", message).err() || base::TrimSpace(message).empty())
    return agentFailed(item, "send_agent needs agent_id and message");
  Thread kid;
  if (!child(*agent_, user_, thread_, id, &kid)) return agentFailed(item, "unknown agent_id; call list_agents");
  item.action = ToWire(Action::Send);
  item.title = kid.agent_name;
  item.text = message;
  item.agent_ids = {kid.id};
  events_.start(item);
  TurnInput in;
  in.text = message;
  auto turn = agent_->StartTurn(user_, kid.id, in);
  if (base::Is(turn.err, ErrThreadBusy)) return agentFailed(item, "agent is still working; wait_agents first");
  if (turn.err) return agentFailed(item, base::Text(turn.err));
  events_.complete(item, ItemStatus::Completed);
  return base::Encode(object({{"agent_id", kid.id}, {"status", ToWire(TurnStatus::Running)}}));
}

std::string SubAgents::listAgents() {
  Item item = subagentItem();
  item.action = ToWire(Action::List);
  events_.start(item);
  Json out = Json::array();
  for (const auto& kid : children(*agent_, user_, thread_)) {
    ChildResult res = result(*agent_, user_, kid);
    res.reply.clear();
    out.push_back(ToJSON(res));
    item.agent_ids.push_back(kid.id);
  }
  events_.complete(item, ItemStatus::Completed);
  return base::Encode(out);
}

Result<std::string> SubAgents::waitAgents(const Ctx& ctx, const Json& args) {
  // Members that fail to decode count as absent.
  std::vector<std::string> ids;
  if (base::JsonReader(args).StrList("agent_ids", ids).err()) ids.clear();
  int64_t seconds = 0;
  if (base::JsonReader(args).Int("timeout_seconds", seconds).err()) seconds = 0;

  std::vector<Thread> awaited = awaitedOf(children(*agent_, user_, thread_), ids);
  if (awaited.empty()) return std::string("error: no sub-agents to wait for");

  Item item = subagentItem();
  std::vector<std::string> names;
  for (const auto& k : awaited) {
    item.agent_ids.push_back(k.id);
    names.push_back(k.agent_name);
  }
  item.action = ToWire(Action::Wait);
  item.text = base::JoinStrings(names, ", ");
  events_.start(item);

  auto [wctx, cancelWait] = base::WithTimeout(ctx, waitTimeout(seconds));
  std::vector<ChildResult> slots = awaitChildren(wctx, awaited, item);
  cancelWait();
  if (ctx->IsDone()) {
    events_.complete(item, ItemStatus::Failed);
    return Result<std::string>(ctx->Err());
  }
  events_.complete(item, ItemStatus::Completed);
  return base::Encode(ToJSONList(slots));
}

std::vector<ChildResult> SubAgents::awaitChildren(const Ctx& ctx, const std::vector<Thread>& awaited, Item& item) {
  std::vector<ChildResult> slots(awaited.size());
  std::mutex outMu;  // guards item.output and orders its deltas
  std::vector<std::thread> tasks;
  tasks.reserve(awaited.size());
  auto work = [&](size_t i) {
    try {
      // A wait cut short is reported by the child's status below ("running").
      (void)waitThread(*agent_, ctx, awaited[i].id);
      ChildResult res = result(*agent_, user_, awaited[i]);
      slots[i] = res;
      if (res.status == ToWire(TurnStatus::Running)) return;
      std::string line = res.name + ": " + res.status + "\n";
      std::lock_guard g(outMu);
      item.output += line;
      events_.delta(item, DeltaField::Output, line);
    } catch (const std::exception& ex) {
      base::LogError("agent wait", {{"turn", turn_id_}, {"err", ex.what()}});
    } catch (...) {
      base::LogError("agent wait", {{"turn", turn_id_}, {"err", "unknown exception"}});
    }
  };
  for (size_t i = 0; i < awaited.size(); ++i) {
    slots[i].agent_id = awaited[i].id;
    slots[i].name = awaited[i].agent_name;
    slots[i].status = kChildIdle;
  }
  for (size_t i = 0; i < awaited.size(); ++i) {
    try {
      tasks.emplace_back(work, i);
    } catch (const std::system_error&) {
      work(i);  // no thread to be had: wait for this one here
    }
  }
  for (auto& t : tasks) t.join();
  return slots;
}

bool SubAgents::childrenRunning() {
  std::vector<std::string> ids;  // store call outside the registry's lock
  for (const auto& k : children(*agent_, user_, thread_)) ids.push_back(k.id);
  return agent_->turns().AnyRunning(ids);
}

void SubAgents::stopChildren() {
  // Children never have children of their own: only direct ones are stopped.
  for (const auto& k : children(*agent_, user_, thread_)) agent_->cancelThread(k.id);
}

}  // namespace pelmora::agent
