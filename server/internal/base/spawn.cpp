/*
 * Starts a child process with posix_spawn. Spawn first refuses options that contradict each other,
 * then makes any pipes asked for, turns the stream choices, the kept descriptors and the closing
 * of other descriptors into file actions, sets the group and signal attributes, and calls
 * posix_spawn or posix_spawnp. The child's pipe ends live in Fd objects local to Spawn, while this
 * process's ends come back in Spawned. Every error return happens before the spawn call or comes
 * from it, so no child runs after an error.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace pelmora::base {

namespace {

// posix_spawn's two attribute objects, destroyed on every path.
struct SpawnAttrs {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// Moves fd above the standard streams, so that putting one pipe end on 0-2
// in the child never overwrites another (a parent started with a closed
// standard stream gets pipe ends numbered 0-2).
Error aboveStdio(Fd& fd) {
  if (fd.get() > 2) return nullptr;
  // F_DUPFD_CLOEXEC takes the lowest free number of 3 or more and sets close-on-exec on the copy;
  // reset then puts the copy in place of the low number.
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return SystemError("pipe", errno);
  fd.reset(moved);
  return nullptr;
}

// Makes the pipe for one stream when it asks for one: mine is this
// process's end, theirs the child's.
Error pipeFor(const Stdio& s, bool input, Fd& mine, Fd& theirs) {
  if (s.kind != Stdio::Kind::kPipe) return nullptr;
  auto p = MakePipe();
  if (p.err) return p.err;
  // The child reads standard input, so this process keeps the write end; for the outputs it keeps
  // the read end.
  mine = std::move(input ? p.value.write : p.value.read);
  theirs = std::move(input ? p.value.read : p.value.write);
  // Only the child's end is moved: this process's end may stay on 0-2, since it is never put on a
  // standard stream in the child.
  return aboveStdio(theirs);
}

void addStream(posix_spawn_file_actions_t* fa, const Stdio& s, int target, const Fd& theirs) {
  switch (s.kind) {
    case Stdio::Kind::kInherit: break;
    case Stdio::Kind::kNull:
      posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    // The dup2 copy at the target number has no close-on-exec, so it survives exec although the
    // pipe end itself is close-on-exec.
    case Stdio::Kind::kPipe: posix_spawn_file_actions_adddup2(fa, theirs.get(), target); break;
    case Stdio::Kind::kDup: posix_spawn_file_actions_adddup2(fa, s.fd, target); break;
    // Copies the child's descriptor 1 as it stands after the output action above, which is why
    // standard error is placed last.
    case Stdio::Kind::kStdout: posix_spawn_file_actions_adddup2(fa, 1, target); break;
  }
}

// The pointers point into v's own strings, so v must outlive the result and stay unchanged; Spawn
// keeps its copies of argv and env alive until the spawn call.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Spawned> Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return NewError("start: no program given");
  const std::string& program = opts.argv[0];
  // kStdout would make standard input read from standard output, or standard output copy itself.
  if (opts.in.kind == Stdio::Kind::kStdout || opts.out.kind == Stdio::Kind::kStdout)
    return NewError("start " + program + ": only standard error can go to standard output");
  for (const Stdio* s : {&opts.in, &opts.out, &opts.err})
    if (s->kind == Stdio::Kind::kDup && s->fd < 0)
      return NewError("start " + program + ": no descriptor to give a standard stream");
  for (int fd : opts.keep_fds)
    if (fd < 0) return NewError("start " + program + ": negative descriptor to keep");

  Spawned out;
  Fd childIn, childOut, childErr;  // closed here once the child has its copies
  if (auto err = pipeFor(opts.in, true, out.in, childIn)) return err;
  if (auto err = pipeFor(opts.out, false, out.out, childOut)) return err;
  if (auto err = pipeFor(opts.err, false, out.err, childErr)) return err;

  SpawnAttrs a;
  addStream(&a.fa, opts.in, 0, childIn);
  addStream(&a.fa, opts.out, 1, childOut);
  addStream(&a.fa, opts.err, 2, childErr);
  // The same number clears close-on-exec in the child only.
  std::vector<int> keep;
  // 0-2 are left out because the stream actions above already place them.
  for (int fd : opts.keep_fds)
    if (fd > 2) keep.push_back(fd);
  // Sorting and removing duplicates lets the loop below close the gaps between kept numbers in
  // order: keep {7, 5, 7} becomes {5, 7}, so 3, 4 and 6 are closed, then everything from 8.
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  for (int fd : keep) posix_spawn_file_actions_adddup2(&a.fa, fd, fd);
  if (opts.close_other_fds) {
    int from = 3;
    for (int fd : keep) {
      for (; from < fd; ++from) posix_spawn_file_actions_addclose(&a.fa, from);
      from = fd + 1;
    }
    // This GNU extension closes every descriptor from from upward in the child.
    posix_spawn_file_actions_addclosefrom_np(&a.fa, from);
  }
  // The chdir action runs in the child, so a missing folder makes the spawn call fail and no child
  // runs.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&a.fa, opts.cwd.c_str());

  short flags = 0;
  if (opts.group == ProcessGroup::kNew) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group id 0 makes the child's own pid its group id.
    posix_spawnattr_setpgroup(&a.attr, 0);
  } else if (opts.group == ProcessGroup::kNewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  if (opts.clear_signal_mask) {
    flags |= POSIX_SPAWN_SETSIGMASK;
    // An empty mask unblocks every signal in the child.
    posix_spawnattr_setsigmask(&a.attr, &none);
  }
  if (!opts.default_signals.empty()) {
    for (int s : opts.default_signals) sigaddset(&defaults, s);
    flags |= POSIX_SPAWN_SETSIGDEF;
    posix_spawnattr_setsigdefault(&a.attr, &defaults);
  }
  posix_spawnattr_setflags(&a.attr, flags);

  // Copied because exec takes non-const char pointers while opts is const.
  std::vector<std::string> argv = opts.argv;
  auto av = pointers(argv);
  std::vector<std::string> env;
  std::vector<char*> ev;
  // Read at the time of the call, so setenv calls made before Spawn show in the child.
  char** envp = environ;
  if (opts.env) {
    env = *opts.env;
    ev = pointers(env);
    envp = ev.data();
  }
  pid_t pid = -1;
  int rc = opts.search_path ? posix_spawnp(&pid, program.c_str(), &a.fa, &a.attr, av.data(), envp)
                            : posix_spawn(&pid, program.c_str(), &a.fa, &a.attr, av.data(), envp);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return SystemError("start " + program, rc);
  out.pid = pid;
  return out;
}

}  // namespace pelmora::base
