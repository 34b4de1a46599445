// Where memory joins a turn: settings, the prompt section, the tool and automatic memory.
#include <chrono>

#include "agent/engine.h"
#include "agent/memory/prompt.h"
#include "agent/memory/tool.h"
#include "base/log.h"
#include "base/text.h"

namespace pelmora::agent {

// Falls back to both switches off when no bank is configured or the bank read fails. A storage
// error therefore turns off the memory section and automatic memory for this call instead of
// failing the turn. With a bank and no stored settings, the bank answers both on.
MemorySettings Agent::memorySettings(const std::string& user) {
  MemoryBank* bank = opts_.memory.get();
  if (!bank) return MemorySettings{false, false};
  auto s = bank->MemorySettings(user);
  if (s.err) {
    base::LogWarn("agent memory settings", {{"err", base::Text(s.err)}});
    return MemorySettings{false, false};
  }
  return s.value;
}

std::string Agent::memoryBlock(const std::string& user, const agent::Thread& thread) {
  return agent::memoryBlock(*this, user, thread);
}

ToolSpec Agent::memorySpec() { return memoryToolSpec(); }

Result<std::string> StepLoop::memoryCall(const Ctx& ctx, const std::string&, const std::string&, const Json& args) {
  memoryArgs a;
  // A decoding failure is returned as ordinary tool text, so the model sees it and no item is
  // started or reported.
  if (Error err = decodeMemoryArgs(args, a)) return "invalid arguments: " + base::Text(err);
  Item item;
  item.type = ItemType::Memory;
  item.kind = a.command;
  item.title = a.path;
  events_.start(item);
  MemoryOutcome r;
  // Exceptions from memoryRun become an ordinary error, so the started item is always completed
  // below.
  try {
    r = memoryRun(MemoryCaller{*agent_, user_, thread_}, a);
  } catch (const std::exception& ex) {
    r.err = base::NewError(std::string("internal: ") + ex.what());
  }
  // Cancellation is checked before the run's own error. A cancelled context reports the item as
  // Failed and returns the context's error even when the command succeeded.
  if (ctx->IsDone()) {
    events_.complete(item, ItemStatus::Failed);
    return Result<std::string>(ctx->Err());
  }
  if (r.err) {
    item.output = base::Text(r.err);
    events_.complete(item, ItemStatus::Failed);
    return "error: " + base::Text(r.err);
  }
  // Any command other than view marks memory as used. autoMemory then skips the turn, so a turn in
  // which the model edited memory itself gets no automatic pass.
  if (!IsWord(a.command, MemoryCommand::View)) memory_used_ = true;
  if (r.change) item.changes.push_back(*r.change);
  events_.complete(item, ItemStatus::Completed);
  return r.text;
}

void Run::autoMemory(const std::string& userText, const std::string& reply) {
  try {
    Completer* completer = agent_->completer();
    // Skipped without a completer or bank, for threads with a parent, and after the memory tool
    // changed memory this turn.
    if (!completer || !agent_->options().memory || !thread_.parent_id.empty() || steps_.memoryUsed()) return;
    if (base::TrimSpace(userText).empty() || base::TrimSpace(reply).empty()) return;
    MemorySettings s = agent_->memorySettings(user_);
    if (!s.inject || !s.automatic) return;

    std::string request = autoMemoryRequest(*agent_, user_, thread_, userText, reply);
    // The request is bounded to 45 seconds from the agent's root context.
    auto [ctx, cancel] = base::WithTimeout(agent_->root(), std::chrono::seconds(45));
    Time at = base::Now();
    Completion c = completer->Complete(ctx, request);
    if (c.err) {
      base::LogWarn("agent auto memory", {{"turn", turn_.id}, {"err", base::Text(c.err)}});
      cancel();
      return;
    }
    meter_.Model(UsageKind::Memory, at, c.usage);
    std::vector<autoOp> ops = parseAutoOps(c.text);
    // At most three ops are applied. A team scope, an unknown scope, or a project scope on a
    // thread without a project is skipped.
    for (size_t i = 0; i < ops.size() && i < 3; ++i) {
      const autoOp& op = ops[i];
      MemoryKey key;
      if (IsWord(op.scope, MemoryScope::User))
        key = MemoryKey{user_, "", ""};
      else if (IsWord(op.scope, MemoryScope::Project) && !thread_.project_id.empty())
        key = MemoryKey{user_, thread_.project_id, ""};
      else
        continue;
      // A failed op is logged and the remaining ops still run.
      if (Error err = applyAutoOp(*agent_, key, op))
        base::LogWarn("agent auto memory apply", {{"turn", turn_.id}, {"err", base::Text(err)}});
    }
    cancel();
  } catch (const std::exception& ex) {
    base::LogError("agent auto memory", {{"turn", turn_.id}, {"err", ex.what()}});
  } catch (...) {
    base::LogError("agent auto memory", {{"turn", turn_.id}, {"err", "internal"}});
  }
}

}  // namespace pelmora::agent
