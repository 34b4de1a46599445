// A turn's usage meter: the running totals of its model and tool calls,
// added to from the turn task and from its title task at once; and the
// metering of one running turn, which also keeps a usage record per call.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/interfaces.h"
#include "agent/pricing.h"
#include "agent/records.h"

namespace pelmora::agent {

class TurnMeter {
 public:
  // One metered model call costing costNano. The turn's model is the one of
  // its last call of kind UsageKind::Model, else of its first call of any kind.
  void AddModel(const std::string& kind, const CallUsage& u, int64_t costNano);
  // One counted tool call costing costNano.
  void AddTool(const std::string& name, int64_t costNano);
  // The totals with their credits (rounded up once, on the whole cost), or
  // none when nothing was metered.
  std::optional<Usage> Total(const Pricing& p) const;

 private:
  mutable std::mutex mu_;
  Usage usage_;  // guarded by mu_
};

// The metering of one running turn: each model and tool call becomes one
// usage record in the store and adds to the turn's totals. Safe from the
// turn task and its title and memory tasks at once.
class RunMeter {
 public:
  RunMeter(std::shared_ptr<Store> store, std::shared_ptr<PricingSource> pricing, std::string userID,
           std::string threadID, std::string turnID);

  // A step's model call: the usage the model reported, else (when it
  // streamed anything) an estimate from what was sent, the reasoning and the
  // answer's estimated tokens (counted as it streamed).
  void Step(const std::optional<CallUsage>& reported, const std::vector<Message>& sent,
            const std::vector<ToolSpec>& specs, const std::string& reasoning, int64_t answerTokens, Time startedAt);
  // One model call of kind, started at at.
  void Model(UsageKind kind, Time at, CallUsage u);
  // A tool call, counted when the price table prices the tool.
  void Tool(const std::string& name);
  // A tool call costing costNano, counted whatever the table says.
  void CountTool(const std::string& name, int64_t costNano);
  // The turn's usage so far with its credits; none when nothing was metered.
  std::optional<Usage> Total() const;

 private:
  void record(UsageRecord r);

  std::shared_ptr<Store> store_;
  std::shared_ptr<PricingSource> pricing_;  // may be null: built-in prices
  std::string user_, thread_, turn_;
  TurnMeter meter_;
};

}  // namespace pelmora::agent
