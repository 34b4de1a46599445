// Identifiers: UUID version 7 in canonical lower-case text.
#pragma once

#include <string>

namespace pelmora::base {

// A fresh UUIDv7 ("xxxxxxxx-xxxx-7xxx-yxxx-xxxxxxxxxxxx"). Ends the program when
// the random source fails.
std::string NewID();
// Fills buf with n cryptographically random bytes; ends the program on failure.
void RandomBytes(void* buf, size_t n);

}  // namespace pelmora::base
