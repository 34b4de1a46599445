// Child processes started with posix_spawn: the program with its arguments,
// environment and working folder, where each standard stream goes, the
// process group or session the child starts in, the signal state it starts
// with and which descriptors of ours it gets.
//
// Pipes asked for come back as owned ends (close-on-exec here, blocking);
// the child's ends are closed in this process before Spawn returns, so an
// end of output reads as end of file once the child and its children have
// let go. Spawn does not wait for, kill or reap the child: that stays with
// the caller.
//
// Errors: a program that cannot be started (missing, not executable, a
// working folder that is not there) is reported by Spawn itself and no child
// runs then. Failures are SystemErrors: "start <argv[0]>: <system text>",
// or "pipe: <system text>" when a pipe cannot be made; InnermostText gives
// the system's text alone to callers that word their own message. Options
// that contradict each other are refused with an error naming them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace pelmora::base {

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind { kInherit, kNull, kPipe, kDup, kStdout };
  Kind kind = Kind::kInherit;
  int fd = -1;  // kDup only

  static Stdio Inherit() { return {}; }
  // /dev/null, read-only for standard input, write-only for the others.
  static Stdio Null() { return {Kind::kNull}; }
  // A new pipe whose other end this process gets.
  static Stdio Piped() { return {Kind::kPipe}; }
  // A copy of fd (above 2, or the stream's own number); the caller keeps fd.
  static Stdio Dup(int fd) { return {Kind::kDup, fd}; }
  // Standard error only: the same as standard output.
  static Stdio Stdout() { return {Kind::kStdout}; }
};

// The process group the child runs in.
enum class ProcessGroup {
  kInherit,     // this process's group
  kNew,         // a new group led by the child (its id is the child's pid)
  kNewSession,  // a new session, without a controlling terminal
};

struct SpawnOptions {
  // argv[0] is the program: a path, or with search_path a name looked up in PATH.
  std::vector<std::string> argv;
  bool search_path = false;
  // NAME=value entries; none: this process's environment at the time of Spawn.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // "": this process's working folder
  Stdio in, out, err;
  ProcessGroup group = ProcessGroup::kInherit;
  // The child starts with no signal blocked; else it inherits this thread's mask.
  bool clear_signal_mask = false;
  // Signals set to their default action in the child, ignored ones included
  // (exec itself resets only the caught ones).
  std::vector<int> default_signals;
  // Only the standard streams and keep_fds reach the child, whatever a
  // library left open without close-on-exec. Else every descriptor without
  // close-on-exec is inherited too.
  bool close_other_fds = true;
  // Descriptors the child gets at the same number, close-on-exec or not.
  std::vector<int> keep_fds;
};

struct Spawned {
  pid_t pid = -1;
  // This process's ends of the pipes asked for (empty for the others): the
  // write end for standard input, the read ends for the outputs.
  Fd in, out, err;
};

// Starts the child described by opts.
Result<Spawned> Spawn(const SpawnOptions& opts);

}  // namespace pelmora::base
