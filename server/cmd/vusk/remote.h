// Remote mode: the workspace tools work in a persistent Linux sandbox of the
// remote sandbox service, and the system prompt says so.
#pragma once

#include <string>

#include "agent/records.h"

namespace pelmora::vusk {

// The fixed note on the sandbox that follows the default prompt in remote mode.
extern const char* const kSandboxNote;

// The engine's System setting in remote mode: the default prompt, a blank line, the sandbox note.
std::string RemoteSystem(const agent::Thread& thread);

}  // namespace pelmora::vusk
