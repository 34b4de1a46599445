// A turn's usage meter: the running totals of its model and tool calls,
// added to from the turn task and from its title task at once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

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

}  // namespace pelmora::agent
