// Persistent memory notes (per user and per project).
#pragma once

#include <string>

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

}  // namespace pelmora::agent
