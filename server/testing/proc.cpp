#include "testing/proc.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace pelmora::testing {

namespace {

long statusField(const std::string& file, std::string_view field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::string_view l = line;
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

}  // namespace pelmora::testing
