// Usage metering of model and tool calls: running totals of a turn, one usage
// record per call, and credits on the turn's total cost.
#include "agent/metering.h"

#include "agent/context_window.h"
#include "agent/engine.h"
#include "base/log.h"

namespace pelmora::agent {

void TurnMeter::AddModel(const std::string& kind, const CallUsage& u, int64_t costNano) {
  std::lock_guard g(mu_);
  if (usage_.Model.empty() || kind == "model") usage_.Model = u.Model;
  usage_.InputTokens += u.CacheHit + u.CacheMiss;
  usage_.CachedTokens += u.CacheHit;
  usage_.OutputTokens += u.Output;
  usage_.ReasoningTokens += u.Reasoning;
  usage_.ModelCalls += 1;
  if (u.Estimated) usage_.Estimated = true;
  usage_.CostNano += costNano;
}

void TurnMeter::AddTool(const std::string& name, int64_t costNano) {
  std::lock_guard g(mu_);
  usage_.ToolCalls[name] += 1;
  usage_.CostNano += costNano;
}

std::optional<Usage> TurnMeter::Total(const Pricing& p) const {
  std::lock_guard g(mu_);
  if (usage_.ModelCalls == 0 && usage_.ToolCalls.empty()) return std::nullopt;
  Usage u = usage_;
  u.CreditsMilli = p.CreditsMilli(u.CostNano);
  u.Credits = static_cast<double>(u.CreditsMilli) / 1000;
  return u;
}

void Run::meterStep(const std::optional<CallUsage>& reported, const std::vector<Message>& sent,
                    const std::vector<ToolSpec>& specs, const std::string& reasoning, const std::string& answer,
                    Time startedAt) {
  if (reported) {
    meterModel("model", startedAt, *reported);
    return;
  }
  if (reasoning.empty() && answer.empty()) return;
  Pricing p = GetPricing(agent_->options().Pricing);
  CallUsage u;
  u.Model = p.DefaultModel;
  u.Estimated = true;
  u.CacheMiss = estimateInput(sent, specs, p.ImageTokens);
  u.Reasoning = EstimateTokens(reasoning);
  u.Output = EstimateTokens(answer) + u.Reasoning;
  meterModel("model", startedAt, u);
}

void Run::meterModel(const std::string& kind, Time at, CallUsage u) {
  Pricing p = GetPricing(agent_->options().Pricing);
  if (u.Model.empty()) u.Model = p.DefaultModel;
  bool peak = p.IsPeak(at);
  int64_t cost = p.ModelCost(u, peak);
  meter_.AddModel(kind, u, cost);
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
  auto [cost, found] = GetPricing(agent_->options().Pricing).ToolCost(name);
  if (found) countTool(name, cost);
}

void Run::countTool(const std::string& name, int64_t costNano) {
  Time now = base::Now();
  bool peak = GetPricing(agent_->options().Pricing).IsPeak(now);
  meter_.AddTool(name, costNano);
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
  r.UserID = user_;
  r.ThreadID = thread_.ID;
  r.TurnID = turn_.ID;
  Error err;
  try {
    err = agent_->options().Store->RecordUsage(r);
  } catch (const std::exception& ex) {
    err = base::NewError(std::string("internal: ") + ex.what());
  }
  if (err) base::LogError("agent usage", {{"turn", turn_.ID}, {"err", base::Text(err)}});
}

std::optional<agent::Usage> Run::total() { return meter_.Total(GetPricing(agent_->options().Pricing)); }

}  // namespace pelmora::agent
