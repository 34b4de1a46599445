// The server child: started with piped standard streams, written to by a
// writer thread in call order, read by one reader thread that reports
// output chunks and, once both output pipes have reached their end and the
// child has exited, its termination.
//
// Every pipe end this process keeps is close-on-exec, and the child gets only
// its three standard streams, so neither the server's own children nor the
// web view's helper processes hold the server's pipes open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "lines.h"

namespace pelmora::desktop {

// What the reader thread reports, in order, on its own thread.
struct ChildEvents {
  std::function<void(std::string_view)> onStdout;
  std::function<void(std::string_view)> onStderr;
  // After both output pipes have ended and the child has been reaped.
  std::function<void(std::optional<int> code, std::optional<int> signal)> onExit;
};

class ChildProcess {
 public:
  // Starts path with args (argv[0] is path) in this process's environment and
  // working folder.
  static base::Result<std::shared_ptr<ChildProcess>> Start(const std::string& path,
                                                           const std::vector<std::string>& args, ChildEvents events);
  ~ChildProcess();  // closes the child's standard input once queued bytes are written; no kill
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  enum class WriteResult { Queued, Broken, Full };
  // Queues bytes for the child's standard input. Broken when an earlier
  // write has failed (the pipe is broken), Full when kMaxQueuedInput bytes
  // already wait (a child that stopped reading); nothing is queued then.
  WriteResult Write(std::string bytes);
  // Kills the child (SIGKILL) unless it has already exited.
  void Kill();
  // Sends sig to the child unless it has already exited.
  void Signal(int sig);
  // Closes the child's standard input once the queued bytes are written.
  void CloseInput();
  // Waits up to limit for the child to exit; true when it has.
  bool WaitExit(std::chrono::milliseconds limit);
  pid_t Pid() const;

  struct State;  // shared with the writer and reader threads

 private:
  explicit ChildProcess(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Bytes that may wait for the child to read them; a write beyond is refused.
inline constexpr size_t kMaxQueuedInput = size_t(16) << 20;

// The longest line the server reads, its line feed included; it answers a
// longer one with an error the page cannot match to its request.
inline constexpr size_t kMaxLine = size_t(4) << 20;

// The failure texts of the bridge.
inline constexpr const char* kAgentNotRunning = "agent is not running";
inline constexpr const char* kAgentInputFull = "agent is not reading its input: too much is waiting to be sent";
inline constexpr const char* kAgentLineTooLarge = "request too large: the agent reads lines of at most 4 MiB";

// The one server child of the application and its relay: lines from the page
// go to the child's input; output lines come back through emit.
class Sidecar {
 public:
  struct Hooks {
    // One trimmed, non-empty standard-output line (called on the reader thread).
    std::function<void(std::string line)> emitLine;
    // The server's output reached its end (called on the reader thread).
    std::function<void()> ended;
    // Diagnostics ("vusk: ...", "vusk exited: ..."); default: standard error.
    std::function<void(const std::string&)> log;
  };

  explicit Sidecar(Hooks hooks);
  ~Sidecar();  // kills a child still running
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // Starts the server (path with args) and keeps it. An error with the
  // operating system's text when it cannot be started.
  base::Error Start(const std::string& path, const std::vector<std::string>& args);
  // Queues one line (a line feed is appended). "" when queued, else the
  // failure text for the page (kAgentLineTooLarge for a line the server
  // would not read).
  std::string Send(std::string_view line);
  // Takes the child out and kills it; nothing when there is none.
  void Kill();
  // Takes the child out and ends it as the end of its input ends it: its
  // input is closed and it gets `grace` to end its own commands and exit;
  // then it is sent SIGTERM and, `grace` later still, SIGKILL. Returns when
  // the child has exited (or was killed); nothing when there is none.
  void Stop(std::chrono::milliseconds grace);
  bool Running();

 private:
  struct Impl;  // shared with the child's reader thread, so it outlives this object
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelmora::desktop
