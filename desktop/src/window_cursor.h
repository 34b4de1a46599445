// For the window tests: what the X server shows as the pointer's cursor.
#pragma once

#include <string>

namespace pelmora::desktop::harness {

// The name of the pointer's cursor on the display (as a cursor theme names
// it, for example "e-resize"); empty when the display cannot be opened or
// the cursor has no name.
std::string CursorName(const std::string& display);

}  // namespace pelmora::desktop::harness
