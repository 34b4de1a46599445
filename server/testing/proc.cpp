/*
 * Reads numbers from the kernel's per-process text files under /proc: one named field of status,
 * or the fault and CPU figures of stat.
 */
#include "testing/proc.h"

#include <unistd.h>
#include <cstdlib>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace pelmora::testing {

namespace {

long statusField(const std::string& file, std::string_view field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::string_view l = line;
    // The colon must follow the name directly, so "Vm" never matches "VmRSS:"; strtol skips the
    // tab, so "Threads:\t12" gives 12.
    if (l.size() > field.size() && l.starts_with(field) && l[field.size()] == ':')
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

}  // namespace

long ProcStatus(pid_t pid, std::string_view field) {
  return statusField("/proc/" + std::to_string(pid) + "/status", field);
}

long SelfStatus(std::string_view field) { return statusField("/proc/self/status", field); }

ProcTimes ProcCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ProcTimes t;
  // The name in parentheses may hold spaces or ')', so fields are counted from the last ')'; close
  // + 2 skips it and the space after it.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return t;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; rest >> w;) fields.push_back(w);
  // After the name: state (0), ..., minflt (7), ..., utime (11), stime (12).
  if (fields.size() <= 12) return t;
  t.faults = std::stol(fields[7]);
  // Ticks become milliseconds; for example, 250 ticks at 100 per second give 2500 ms.
  t.cpu_ms = static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) * 1000.0 /
             static_cast<double>(sysconf(_SC_CLK_TCK));
  return t;
}

}  // namespace pelmora::testing
