// Sub-agents: child threads that work in parallel for a lead thread.
#include "agent/engine.h"

namespace pelmora::agent {

const char* const kSubAgentTools[4] = {"spawn_agent", "send_agent", "wait_agents", "list_agents"};
const char* const kSubAgentReminder =
    "[system] Some sub-agents are still running. Call wait_agents to collect their results before giving your "
    "final answer, or send_agent to redirect them.";

std::vector<ToolSpec> subAgentSpecs() { return {}; }
Result<std::string> Run::agentCall(const Ctx&, const std::string&, const std::string& name, const Json&) {
  return "unknown tool: " + name;
}
bool Run::childrenRunning() { return false; }
void Run::stopChildren() {}

}  // namespace pelmora::agent
