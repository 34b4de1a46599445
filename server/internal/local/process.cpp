#include "local/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/fd.h"
#include "base/spawn.h"
#include "base/text.h"

extern char** environ;  // Environ reads it

namespace pelmora::local {

using Clock = std::chrono::steady_clock;

std::string ShellPath() {
  static const std::string path = access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
  return path;
}

std::vector<std::string> ShellArgv(const std::string& command) { return {ShellPath(), "-c", command}; }

std::vector<std::string> PowerShellArgs(const std::string& command) {
  return {"powershell.exe",
          "-NoLogo",
          "-NoProfile",
          "-NonInteractive",
          "-ExecutionPolicy",
          "Bypass",
          "-Command",
          "chcp 65001 > $null; [Console]::OutputEncoding = [System.Text.Encoding]::UTF8; $OutputEncoding = "
          "[System.Text.Encoding]::UTF8; $ProgressPreference = 'SilentlyContinue'; " +
              command};
}

std::string EscapeArg(const std::string& s) {
  if (s.empty()) return "\"\"";
  bool needsBackslash = false, hasSpace = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) return s;
  if (!needsBackslash) return "\"" + s + "\"";
  std::string b;
  if (hasSpace) b += '"';
  int slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      for (; slashes > 0; --slashes) b += '\\';
      b += '\\';
    } else {
      slashes = 0;
    }
    b += c;
  }
  if (hasSpace) {
    for (; slashes > 0; --slashes) b += '\\';
    b += '"';
  }
  return b;
}

std::string WindowsCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += EscapeArg(args[i]);
  }
  return out;
}

std::vector<std::string> Environ(const std::vector<std::string>& additions) {
  auto name = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& a : additions)
      if (name(a) == name(kv)) replaced = true;
    if (!replaced) out.push_back(std::move(kv));
  }
  for (const auto& a : additions) out.push_back(a);
  return out;
}

namespace {

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A pipe that the cancellation callback writes to; kept alive by the callback
// so that a late callback never writes to a closed descriptor.
struct WakePipe {
  base::Pipe p;
  WakePipe() {
    if (auto made = base::MakePipe(O_NONBLOCK); made.ok()) p = std::move(made.value);
  }
  void wake() const {
    if (p.write) {
      char c = 1;
      (void)!write(p.write.get(), &c, 1);
    }
  }
};

// The clock ticks since boot at which process pid started (field 22 of its
// stat line); -1 when it is gone. *session gets its session id.
long long startTicks(pid_t pid, pid_t* session) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  base::Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buf[1024];
  ssize_t n = read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The name in parentheses may hold anything: the fields start after the last ')'.
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  // State is field 3, the session field 6, the start time field 22.
  long long field = 0, sid = 0, start = -1;
  for (const char* q = p + 1; *q && start < 0; ++q) {
    if (*q != ' ') continue;
    ++field;
    if (field == 4) sid = std::atoll(q + 1);     // the session (6th field overall)
    if (field == 20) start = std::atoll(q + 1);  // the start time (22nd)
  }
  if (session) *session = static_cast<pid_t>(sid);
  return start;
}

bool holdsPipe(pid_t pid, const std::string& link) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  DIR* d = opendir(path);
  if (!d) return false;
  bool found = false;
  char target[64];
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == link) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

std::vector<pid_t> FindLeftovers(const Leftovers& left) {
  std::vector<pid_t> out;
  const std::string link = "pipe:[" + std::to_string(left.pipe) + "]";
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (struct dirent* e = readdir(proc)) {
    char* end = nullptr;
    long n = std::strtol(e->d_name, &end, 10);
    if (n <= 0 || *end || n == self) continue;
    pid_t pid = static_cast<pid_t>(n), sid = 0;
    // Only what started after the command can be one of its processes.
    long long start = startTicks(pid, &sid);
    if (start < left.since) continue;
    if ((left.session > 0 && sid == left.session) || holdsPipe(pid, link)) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

void EndLeftovers(const Leftovers& left) {
  // A process may fork while it is being ended: look again until none is found.
  for (int round = 0; round < 20; ++round) {
    auto pids = FindLeftovers(left);
    if (pids.empty()) return;
    for (pid_t pid : pids) kill(pid, SIGKILL);
  }
}

namespace {

// Process groups of the foreground runs, and the output pipes of the runs
// (by inode) with the start of their command. Never destroyed: runs may
// still end while the process exits.
struct Running {
  std::mutex mu;
  std::set<pid_t> pids;
  std::map<ino_t, Leftovers> pipes;
};
Running& running() {
  static Running* r = new Running;
  return *r;
}

}  // namespace

void KillRunningProcesses() {
  auto& r = running();
  std::lock_guard g(r.mu);
  for (pid_t pid : r.pids) kill(-pid, SIGKILL);
  for (const auto& [ino, left] : r.pipes) EndLeftovers(left);
}

namespace {

// A command's child: standard input from /dev/null, its own process group,
// no signal blocked, the signals a shell expects at their defaults and no
// descriptor of ours but its output.
base::SpawnOptions childOptions(const SpawnOptions& opts, base::Stdio out) {
  base::SpawnOptions o;
  o.argv = opts.argv;
  o.env = opts.env;
  o.cwd = opts.cwd;
  o.in = base::Stdio::Null();
  o.out = out;
  o.err = base::Stdio::Stdout();
  o.group = opts.session ? base::ProcessGroup::kNewSession : base::ProcessGroup::kNew;
  o.clear_signal_mask = true;
  o.default_signals = {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD};
  return o;
}

}  // namespace

base::Result<pid_t> Spawn(const SpawnOptions& opts) {
  auto spawned = base::Spawn(childOptions(opts, base::Stdio::Dup(opts.out_fd)));
  if (spawned.err) return spawned.err;
  return spawned.value.pid;
}

RunOutcome RunProcess(const base::Ctx& ctx, SpawnOptions opts, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds waitDelay, const std::function<void(const std::string&)>& out) {
  RunOutcome res;
  if (ctx->IsDone()) {
    res.err = ctx->Err();
    return res;
  }
  opts.session = true;
  auto spawned = base::Spawn(childOptions(opts, base::Stdio::Piped()));
  if (spawned.err) {
    res.err = spawned.err;
    return res;
  }
  pid_t pid = spawned.value.pid;
  base::Fd outFd = std::move(spawned.value.out);
  // What the command leaves behind: its session, and whatever holds its output
  // (a daemon that made a session of its own), all started after the command.
  Leftovers left;
  struct stat pst;
  left.pipe = fstat(outFd.get(), &pst) == 0 ? pst.st_ino : 0;
  left.session = pid;
  left.since = startTicks(pid, nullptr);
  if (left.since < 0) left.since = 0;  // already gone: then anything newer than boot is looked at
  {
    std::lock_guard g(running().mu);
    running().pids.insert(pid);
    if (left.pipe) running().pipes.emplace(left.pipe, left);
  }
  auto wake = std::make_shared<WakePipe>();
  uint64_t reg = ctx->Done()->OnFire([wake] { wake->wake(); });
  base::Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  const auto deadline = Clock::now() + timeout;
  Clock::time_point delayEnd{};
  bool exited = false, killed = false, delayExpired = false;
  int status = 0;
  std::string buf(65536, '\0');

  auto reap = [&](bool block) {
    // Seen ended first, then off the running list, then reaped.
    siginfo_t si{};
    int r;
    while ((r = waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | (block ? 0 : WNOHANG))) != 0 &&
           errno == EINTR) {
    }
    bool gone = r != 0 && errno == ECHILD;  // reaped elsewhere (SIGCHLD ignored)
    if (!gone && (r != 0 || si.si_pid != pid)) return;
    {
      std::lock_guard g(running().mu);
      running().pids.erase(pid);
    }
    int st = 0;
    pid_t w = gone ? -1 : waitpid(pid, &st, 0);
    exited = true;
    status = w == pid ? st : 0;
    delayEnd = Clock::now() + waitDelay;
  };
  // Ends the command and everything it started: its group, its session while
  // the command is not reaped (its id cannot be reused until then), and every
  // process that still holds its output.
  auto killAll = [&] {
    if (killed) return;
    killed = true;
    if (!exited) kill(-pid, SIGKILL);
    Leftovers now = left;
    if (exited) now.session = 0;
    if (left.pipe) EndLeftovers(now);
  };

  for (;;) {
    if (!outFd && exited) break;
    auto now = Clock::now();
    if (exited && now >= delayEnd) {
      delayExpired = true;
      break;
    }
    if (!killed) {
      if (ctx->IsDone()) {
        killAll();
      } else if (!exited && now >= deadline) {
        res.timed_out = true;
        killAll();
      }
    }
    // How long to sleep: until the deadline, the end of the wait delay, or a short tick without a pidfd.
    auto wait = std::chrono::milliseconds(-1);
    auto until = [&](Clock::time_point t) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now) + std::chrono::milliseconds(1);
      if (ms.count() < 0) ms = std::chrono::milliseconds(0);
      if (wait.count() < 0 || ms < wait) wait = ms;
    };
    if (!exited && !killed) until(deadline);
    if (exited) until(delayEnd);
    if (!exited && !pidfd) until(now + std::chrono::milliseconds(20));
    struct pollfd pf[3];
    int n = 0, iOut = -1, iWake = -1, iPid = -1;
    if (outFd) pf[iOut = n++] = {outFd.get(), POLLIN, 0};
    if (wake->p.read && !killed) pf[iWake = n++] = {wake->p.read.get(), POLLIN, 0};
    if (!exited && pidfd) pf[iPid = n++] = {pidfd.get(), POLLIN, 0};
    int rc = poll(pf, n, static_cast<int>(wait.count()));
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) {
      if (!exited && !pidfd) reap(false);
      continue;
    }
    if (iOut >= 0 && pf[iOut].revents) {
      ssize_t got = read(outFd.get(), buf.data(), buf.size());
      if (got > 0) {
        out(base::QuestionInvalidUTF8(std::string_view(buf.data(), static_cast<size_t>(got))));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        outFd.reset();
      }
    }
    if (iWake >= 0 && pf[iWake].revents) killAll();
    if (iPid >= 0 && pf[iPid].revents)
      reap(true);
    else if (!exited && !pidfd)
      reap(false);
  }
  ctx->Done()->Remove(reg);
  if (!exited) {
    kill(-pid, SIGKILL);
    reap(true);
  }
  // Nothing the command started outlives it holding its output.
  if (outFd && left.pipe) {
    Leftovers after = left;
    after.session = 0;
    EndLeftovers(after);
  }
  {
    std::lock_guard g(running().mu);
    running().pipes.erase(left.pipe);
  }
  outFd.reset();
  pidfd.reset();
  res.exit_code = exitCodeOf(status);
  if (delayExpired && res.exit_code == 0 && !res.timed_out)
    res.err = base::NewError("output still open " + std::to_string(waitDelay.count()) +
                             " ms after the command ended (a background process holds it; use background=true)");
  return res;
}

}  // namespace pelmora::local
