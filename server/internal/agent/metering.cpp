// Usage metering of model and tool calls: running totals of a turn, one usage
// record per call, and credits on the turn's total cost.
#include "agent/metering.h"

#include "agent/context_window.h"
#include "agent/counts.h"
#include "base/log.h"

namespace pelmora::agent {

// Input tokens are cache hits plus misses, and cached tokens are the hits alone. For example, 100
// hits and 20 misses add 120 input tokens and 100 cached ones. SatAdd saturates instead of
// wrapping.
void TurnMeter::AddModel(const std::string& kind, const CallUsage& u, int64_t costNano) {
  std::lock_guard g(mu_);
  if (usage_.model.empty() || IsWord(kind, UsageKind::Model)) usage_.model = u.model;
  usage_.input_tokens = SatAdd(usage_.input_tokens, SatAdd(u.cache_hit, u.cache_miss));
  usage_.cached_tokens = SatAdd(usage_.cached_tokens, u.cache_hit);
  usage_.output_tokens = SatAdd(usage_.output_tokens, u.output);
  usage_.reasoning_tokens = SatAdd(usage_.reasoning_tokens, u.reasoning);
  usage_.model_calls += 1;
  if (u.estimated) usage_.estimated = true;
  usage_.cost_nano = SatAdd(usage_.cost_nano, costNano);
}

void TurnMeter::AddTool(const std::string& name, int64_t costNano) {
  std::lock_guard g(mu_);
  usage_.tool_calls[name] += 1;
  usage_.cost_nano = SatAdd(usage_.cost_nano, costNano);
}

std::optional<Usage> TurnMeter::Total(const Pricing& p) const {
  std::lock_guard g(mu_);
  // With no model call and no tool call there is no usage to report.
  if (usage_.model_calls == 0 && usage_.tool_calls.empty()) return std::nullopt;
  Usage u = usage_;
  // Credits come from the summed cost in one step, not from each call. For example, 1234
  // milli-credits give 1.234.
  u.credits_milli = p.CreditsMilli(u.cost_nano);
  u.credits = static_cast<double>(u.credits_milli) / 1000;
  return u;
}

RunMeter::RunMeter(std::shared_ptr<Store> store, std::shared_ptr<PricingSource> pricing, std::string userID,
                   std::string threadID, std::string turnID)
    : store_(std::move(store)), pricing_(std::move(pricing)), user_(std::move(userID)), thread_(std::move(threadID)),
      turn_(std::move(turnID)) {}

void RunMeter::Step(const std::optional<CallUsage>& reported, const std::vector<Message>& sent,
                    const std::vector<ToolSpec>& specs, const std::string& reasoning, int64_t answerTokens,
                    Time startedAt) {
  // Reported usage always wins; an estimate is made only when the model reported nothing.
  if (reported) {
    Model(UsageKind::Model, startedAt, *reported);
    return;
  }
  // A call that streamed neither reasoning nor answer tokens is not metered at all.
  if (reasoning.empty() && answerTokens == 0) return;
  Pricing p = GetPricing(pricing_);
  CallUsage u;
  u.model = p.default_model;
  u.estimated = true;
  u.cache_miss = estimateInput(sent, specs, p.image_tokens);
  u.reasoning = EstimateTokens(reasoning);
  // Output counts both answer and reasoning tokens: 50 answer tokens and 30 reasoning tokens give
  // 80.
  u.output = SatAdd(answerTokens, u.reasoning);
  Model(UsageKind::Model, startedAt, u);
}

void RunMeter::Model(UsageKind kind, Time at, CallUsage u) {
  Pricing p = GetPricing(pricing_);
  if (u.model.empty()) u.model = p.default_model;
  // Peak pricing follows the call's start time, not the time it is recorded.
  bool peak = p.IsPeak(at);
  int64_t cost = p.ModelCost(u, peak);
  meter_.AddModel(ToWire(kind), u, cost);
  UsageRecord r;
  r.kind = ToWire(kind);
  r.name = u.model;
  r.usage = u;
  r.count = 1;
  r.peak = peak;
  r.cost_nano = cost;
  r.created_at = at;
  record(std::move(r));
}

void RunMeter::Tool(const std::string& name) {
  // A tool missing from the price table leaves no record and adds nothing to the totals.
  auto [cost, found] = GetPricing(pricing_).ToolCost(name);
  if (found) CountTool(name, cost);
}

void RunMeter::CountTool(const std::string& name, int64_t costNano) {
  // A tool call is stamped and priced at the time it is counted.
  Time now = base::Now();
  bool peak = GetPricing(pricing_).IsPeak(now);
  meter_.AddTool(name, costNano);
  UsageRecord r;
  r.kind = ToWire(UsageKind::Tool);
  r.name = name;
  r.count = 1;
  r.peak = peak;
  r.cost_nano = costNano;
  r.created_at = now;
  record(std::move(r));
}

void RunMeter::record(UsageRecord r) {
  r.user_id = user_;
  r.thread_id = thread_;
  r.turn_id = turn_;
  // A store failure, whether returned or thrown as std::exception, is only logged. The record is
  // then lost and the caller never sees the failure.
  Error err;
  try {
    err = store_->RecordUsage(r);
  } catch (const std::exception& ex) {
    err = base::NewError(std::string("internal: ") + ex.what());
  }
  if (err) base::LogError("agent usage", {{"turn", turn_}, {"err", base::Text(err)}});
}

std::optional<agent::Usage> RunMeter::Total() const { return meter_.Total(GetPricing(pricing_)); }

}  // namespace pelmora::agent
