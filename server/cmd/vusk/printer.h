// The console printer of exec mode: a turn's events as plain text.
#pragma once

#include <string>

#include "agent/records.h"

namespace pelmora::vusk {

// The text printed for one event (empty for events that print nothing).
std::string PrintEvent(const agent::Event& e);

}  // namespace pelmora::vusk
