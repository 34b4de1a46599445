// Context-window management: clearing old tool output and compaction.
#include "agent/engine.h"

namespace pelmora::agent {

bool isOverflow(const Error&) { return false; }
Error Run::fit(const Ctx&, const std::vector<ToolSpec>&) { return nullptr; }
Error Run::compact(const Ctx&) { return nullptr; }

}  // namespace pelmora::agent
