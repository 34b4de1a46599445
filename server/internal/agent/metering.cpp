// Usage metering of model and tool calls.
#include "agent/engine.h"

namespace pelmora::agent {

void Run::meterStep(const std::optional<CallUsage>&, const std::vector<Message>&, const std::vector<ToolSpec>&,
                    const std::string&, const std::string&, Time) {}
void Run::meterModel(const std::string&, Time, CallUsage) {}
void Run::meterTool(const std::string&) {}
void Run::countTool(const std::string&, int64_t) {}
void Run::record(UsageRecord) {}
std::optional<agent::Usage> Run::total() { return std::nullopt; }

}  // namespace pelmora::agent
