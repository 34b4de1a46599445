// Usage metering of model and tool calls: running totals of a turn, one usage
// record per call, and credits on the turn's total cost.
#include "agent/context_window.h"
#include "agent/engine.h"
#include "base/log.h"

namespace pelmora::agent {

void Run::meterStep(const std::optional<CallUsage>& reported, const std::vector<Message>& sent,
                    const std::vector<ToolSpec>& specs, const std::string& reasoning, const std::string& answer,
                    Time startedAt) {
  if (reported) {
    meterModel("model", startedAt, *reported);
    return;
  }
  if (reasoning.empty() && answer.empty()) return;
  Pricing p = GetPricing(agent->options().Pricing);
  CallUsage u;
  u.Model = p.DefaultModel;
  u.Estimated = true;
  u.CacheMiss = estimateInput(sent, specs, p.ImageTokens);
  u.Reasoning = EstimateTokens(reasoning);
  u.Output = EstimateTokens(answer) + u.Reasoning;
  meterModel("model", startedAt, u);
}

void Run::meterModel(const std::string& kind, Time at, CallUsage u) {
  Pricing p = GetPricing(agent->options().Pricing);
  if (u.Model.empty()) u.Model = p.DefaultModel;
  bool peak = p.IsPeak(at);
  int64_t cost = p.ModelCost(u, peak);
  {
    std::lock_guard g(mu);
    if (usage.Model.empty() || kind == "model") usage.Model = u.Model;
    usage.InputTokens += u.CacheHit + u.CacheMiss;
    usage.CachedTokens += u.CacheHit;
    usage.OutputTokens += u.Output;
    usage.ReasoningTokens += u.Reasoning;
    usage.ModelCalls += 1;
    if (u.Estimated) usage.Estimated = true;
    usage.CostNano += cost;
  }
  UsageRecord r;
  r.Kind = kind;
  r.Name = u.Model;
  r.Usage = u;
  r.Count = 1;
  r.Peak = peak;
  r.CostNano = cost;
  r.CreatedAt = at;
  record(std::move(r));
}

void Run::meterTool(const std::string& name) {
  auto [cost, found] = GetPricing(agent->options().Pricing).ToolCost(name);
  if (found) countTool(name, cost);
}

void Run::countTool(const std::string& name, int64_t costNano) {
  Time now = base::Now();
  bool peak = GetPricing(agent->options().Pricing).IsPeak(now);
  {
    std::lock_guard g(mu);
    usage.ToolCalls[name] += 1;
    usage.CostNano += costNano;
  }
  UsageRecord r;
  r.Kind = "tool";
  r.Name = name;
  r.Count = 1;
  r.Peak = peak;
  r.CostNano = costNano;
  r.CreatedAt = now;
  record(std::move(r));
}

void Run::record(UsageRecord r) {
  r.UserID = userID;
  r.ThreadID = thread.ID;
  r.TurnID = turn.ID;
  Error err;
  try {
    err = agent->options().Store->RecordUsage(r);
  } catch (const std::exception& ex) {
    err = base::NewError(std::string("internal: ") + ex.what());
  }
  if (err) base::LogError("agent usage", {{"turn", turn.ID}, {"err", base::Text(err)}});
}

std::optional<agent::Usage> Run::total() {
  Pricing p = GetPricing(agent->options().Pricing);
  std::lock_guard g(mu);
  if (usage.ModelCalls == 0 && usage.ToolCalls.empty()) return std::nullopt;
  agent::Usage u = usage;
  u.CreditsMilli = p.CreditsMilli(u.CostNano);
  u.Credits = static_cast<double>(u.CreditsMilli) / 1000;
  return u;
}

}  // namespace pelmora::agent
