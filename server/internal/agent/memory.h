// Persistent memory notes (per user and per project).
#pragma once

#include <string>

#include "base/json.h"

namespace pelmora::agent {

// The user's memory switches; a user who never stored settings has both on.
struct MemorySettings {
  bool Inject = true;
  bool Auto = true;
};

// The memory bank's operations.
class MemoryBank {
 public:
  virtual ~MemoryBank() = default;
};

class Agent;

// Outcome of a line-protocol method offered to the memory methods.
struct RPCResult {
  base::Json result;
  bool handled = false;
  base::Error err;
};

// The "memory/..." methods of the line protocol, for the local user.
RPCResult memoryRPC(Agent& agent, const std::string& method, const base::Json& params);

}  // namespace pelmora::agent
