// Where memory joins a turn: settings, the prompt section, the tool and automatic memory.
#include "agent/engine.h"

namespace pelmora::agent {

MemorySettings Agent::memorySettings(const std::string&) { return MemorySettings{false, false}; }
std::string Agent::memoryBlock(const std::string&, const agent::Thread&) { return ""; }
ToolSpec Agent::memorySpec() { return ToolSpec{"memory", "", Json::object()}; }
Result<std::string> Run::memoryCall(const Ctx&, const std::string&, const std::string&, const Json&) {
  return std::string("memory is not available");
}
void Run::autoMemory(const std::string&, const std::string&) {}
RPCResult memoryRPC(Agent&, const std::string&, const base::Json&) { return RPCResult{}; }

}  // namespace pelmora::agent
