// Reading files that may be anything the user's disk holds: only regular
// files are opened, never blocking on a FIFO or a device, and read up to a limit.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace pelmora::local {

// Opens path for reading when it is a regular file (links followed). Opening
// never blocks; the descriptor returned is blocking again. On failure the
// descriptor is empty and *err holds errno: EISDIR for a folder, EINVAL for
// any other kind of file.
base::Fd OpenRegular(const std::string& path, int* err);

// Reads fd to its end, or limit bytes when limit is not negative; path names it in errors.
base::Result<std::string> ReadUpTo(int fd, const std::string& path, int64_t limit);

}  // namespace pelmora::local
