// The POSIX process layer of the local backend: command lines for the shell,
// child processes in their own process group with standard input from
// /dev/null and no inherited descriptors, and a foreground run with a time
// limit, cancellation and a wait delay for output held open by children.
// The Windows PowerShell command line is kept here as a pure function.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelmora::local {

// The shell that runs commands here: /bin/bash, or /bin/sh when bash is missing.
std::string ShellPath();
// {shell, "-c", command}.
std::vector<std::string> ShellArgv(const std::string& command);

// The Windows form: powershell.exe with its fixed switches and the UTF-8 prefix before the command.
std::vector<std::string> PowerShellArgs(const std::string& command);
// Joins arguments into one Windows command line, each quoted by the rules the C runtime parses.
std::string WindowsCommandLine(const std::vector<std::string>& args);
// One argument quoted for a Windows command line.
std::string EscapeArg(const std::string& arg);

// The server's environment with the given NAME=value entries put in place of
// (or after) the variables of the same name.
std::vector<std::string> Environ(const std::vector<std::string>& additions);

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program path
  std::string cwd;
  std::vector<std::string> env;
  int out_fd = -1;       // receives standard output and standard error
  bool session = false;  // a new session (RunProcess always), else a new process group
};
// Starts a process in a new process group; returns its pid.
base::Result<pid_t> Spawn(const SpawnOptions& opts);

struct RunOutcome {
  int exit_code = -1;      // 128+signal for a killed process
  bool timed_out = false;  // killed because the time limit passed
  base::Error err;         // could not start, or output stayed open beyond the wait delay
};

// What a command may leave running: the processes of its session and those
// holding its output pipe, among those started since it did.
struct Leftovers {
  ino_t pipe = 0;       // inode of the output pipe
  pid_t session = 0;    // the command's session; 0: not looked at
  long long since = 0;  // the command's start, in clock ticks since boot
};
// Those processes (this one never among them), found through /proc.
std::vector<pid_t> FindLeftovers(const Leftovers& left);
// Kills them, looking again until none is left.
void EndLeftovers(const Leftovers& left);

// Runs a process to its end in a session of its own, passing its combined
// output to out in arrival order. When ctx ends or the timeout passes, the
// process, its session and whatever holds its output are killed at once
// (a daemon that made a session of its own too). After the process has ended,
// waits at most waitDelay for the output to close, then kills what holds it.
RunOutcome RunProcess(const base::Ctx& ctx, SpawnOptions opts, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds waitDelay, const std::function<void(const std::string&)>& out);

// Kills the process group of every RunProcess still running, and whatever
// holds the output of a run not yet returned (the server is ending). A process is taken off this list before it is
// reaped, so a reused process id is never hit.
void KillRunningProcesses();

}  // namespace pelmora::local
