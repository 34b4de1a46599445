// Figures of a running process from /proc/<pid>/status, for tests and
// benchmarks: resident and peak memory, thread count.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace pelmora::testing {

// The number on the line "<field>:" of /proc/<pid>/status (kB for the
// memory fields such as VmRSS and VmHWM; a count for Threads), or -1 when
// the process or the field is not there.
long ProcStatus(pid_t pid, std::string_view field);
// The same for this process.
long SelfStatus(std::string_view field);

}  // namespace pelmora::testing
