// Figures of a running process from /proc/<pid>/status and stat, for tests
// and benchmarks: resident and peak memory, thread count, CPU time.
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

// CPU time (user + system, all threads, in milliseconds at the kernel's
// tick) and minor page faults of a process so far, from /proc/<pid>/stat;
// zeros when the process is not there.
struct ProcTimes {
  double cpu_ms = 0;
  long faults = 0;
};
ProcTimes ProcCPU(pid_t pid);

}  // namespace pelmora::testing
