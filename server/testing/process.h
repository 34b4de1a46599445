// Runs a program as a child for integration tests: piped standard streams,
// extra environment, line reading with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"

namespace pelmora::testing {

// The vusk program for a benchmark: the one given on its command line (may
// be null), else the build's own (built, may be empty) when it exists, else
// the one beside the running program.
std::string FindVusk(const char* given, const char* built);

// Waits for the exit of the child pid, calling between (when given) at each
// look; its exit status (128 + the signal when a signal ended it), or -1 at
// the deadline, when it is killed and reaped.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout, const std::function<void()>& between = {});

class Child {
 public:
  // Starts path with args; env entries are added to (or override) the current environment.
  // A program that cannot be started ends at once with status 127, its reason on Stderr().
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Write(const std::string& data);
  void CloseStdin();
  // The next standard-output line (without its line feed), or nothing at the deadline or end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The same, with a line longer than keep bytes cut to its first keep bytes:
  // the rest is read and dropped as it comes, never held, as a client that
  // streams a long line through does. *length, when given, gets the whole
  // line's length.
  std::optional<std::string> ReadLineCut(size_t keep, std::chrono::milliseconds timeout, size_t* length = nullptr);
  // Everything left on standard output until it closes.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string Stderr();
  void Signal(int sig);
  // Waits for the exit; the exit status, or -1 at the deadline (the child is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  base::Fd in_, out_, err_;
  std::string buf_, errbuf_;
  size_t scanned_ = 0;  // buf_ holds no line feed before this
  bool out_closed_ = false;
  int status_ = -1;
  bool reaped_ = false;
  bool fill(std::chrono::steady_clock::time_point deadline);
  void drainErr();
};

}  // namespace pelmora::testing
