/*
 * Tests the Fd owner and Spawn by starting real programs, reading what they print through pipes
 * and reaping them with waitpid. The helpers read a pipe to its end, turn a wait status into an
 * exit code, and parse the child's own /proc/self/fd listing and /proc/self/status masks. Each
 * test reaps the children it starts, since Spawn leaves that to the caller. The last test runs in
 * a death-test process, so closing standard streams there does not touch the test runner.
 */
#include "base/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/fd.h"
#include "testing/files.h"

using namespace pelmora::base;

namespace {

// F_GETFD fails on a number nothing holds, so a closed descriptor reads as false.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::string readToEnd(Fd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // An interrupted read is retried; any other error, or end of file, stops the loop and returns
    // what arrived so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int exitStatus(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal maps to 128 plus the signal number, as shells report it; SIGKILL
  // gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Runs opts with standard output piped; what it printed and its exit status.
std::pair<std::string, int> output(SpawnOptions opts) {
  opts.out = Stdio::Piped();
  auto s = Spawn(opts);
  EXPECT_EQ(s.err, nullptr) << s.err;
  if (s.err) return {"", -1};
  // The pipe is read to its end before waiting, so a child that fills the pipe cannot block
  // forever on its write.
  std::string out = readToEnd(s.value.out);
  return {out, exitStatus(s.value.pid)};
}

// The descriptors in an `ls -l /proc/self/fd` listing, but the one ls opened to list them.
std::set<int> fdList(const std::string& ls) {
  std::set<int> fds;
  std::istringstream in(ls);
  for (std::string line; std::getline(in, line);) {
    auto arrow = line.find(" -> ");
    // Lines without an arrow, such as the "total" header, are skipped, and so is the directory ls
    // itself opened, whose target starts with /proc/.
    if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0) continue;
    // The number is the last field before the arrow: "... 3 -> /dev/null" gives 3.
    auto space = line.rfind(' ', arrow - 1);
    fds.insert(std::atoi(line.c_str() + space + 1));
  }
  return fds;
}

// The mask of the line "<field>:" of /proc/self/status as the child sees it.
unsigned long long childMask(SpawnOptions opts, const std::string& field) {
  // grep reads its own /proc/self/status, so the mask is the spawned process's after exec.
  opts.argv = {"/bin/grep", "^" + field + ":", "/proc/self/status"};
  auto [out, code] = output(opts);
  EXPECT_EQ(code, 0) << out;
  auto colon = out.find(':');
  // The field holds hex digits after the colon; strtoull skips the tab before them.
  return colon == std::string::npos ? 0 : std::strtoull(out.c_str() + colon + 1, nullptr, 16);
}

// Bit sig-1 stands for signal sig: signal 1 is bit 0.
bool hasSignal(unsigned long long mask, int sig) { return (mask >> (sig - 1)) & 1; }

TEST(Fd, OwnsOneDescriptorAndClosesItOnce) {
  auto p = MakePipe();
  ASSERT_EQ(p.err, nullptr);
  int r = p.value.read.get(), w = p.value.write.get();
  EXPECT_TRUE(isOpen(r));
  // MakePipe's ends come with close-on-exec set.
  EXPECT_EQ(::fcntl(r, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  Fd a = std::move(p.value.read);
  EXPECT_EQ(p.value.read.get(), -1);
  EXPECT_FALSE(p.value.read);
  Fd b;
  b = std::move(a);
  EXPECT_EQ(a.get(), -1);
  EXPECT_EQ(b.get(), r);
  b = std::move(b);  // self-move keeps it
  EXPECT_EQ(b.get(), r);
  // Resetting to the number already held must not close it.
  b.reset(r);  // the one held: kept open
  EXPECT_TRUE(isOpen(r));

  // Once closed, its number is reused; the emptied owners must not close the new holder.
  b.reset();
  EXPECT_FALSE(isOpen(r));
  // dup takes the lowest free number, which is r again, so reused now holds r's old number.
  int reused = ::dup(w);
  ASSERT_EQ(reused, r);
  a = Fd();
  p.value.read.reset();
  { Fd gone = std::move(a); }
  EXPECT_TRUE(isOpen(reused));

  // release hands the number back without closing it, leaving the owner empty.
  int raw = p.value.write.release();
  EXPECT_EQ(p.value.write.get(), -1);
  EXPECT_TRUE(isOpen(raw));  // released, not closed
  Fd back(raw);
  EXPECT_EQ(back.Close(), nullptr);
  EXPECT_FALSE(back);
  EXPECT_FALSE(isOpen(raw));
  EXPECT_EQ(back.Close(), nullptr);  // empty: nothing to do
  ::close(reused);
}

TEST(Fd, CloseReportsTheSystemsText) {
  int fd = ::dup(0);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Fd stale(fd);  // a number nothing holds any more
  Error err = stale.Close();
  // Closing a number nothing holds reports EBADF's system text, and the owner is empty afterwards
  // all the same.
  EXPECT_EQ(Text(err), "Bad file descriptor");
  EXPECT_FALSE(stale);
}

TEST(Spawn, PipesCarryInputToOutput) {
  SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "cat; echo to-err >&2"};
  // All three streams are piped, so Spawned holds all three of this process's ends.
  opts.in = opts.out = opts.err = Stdio::Piped();
  auto s = Spawn(opts);
  ASSERT_EQ(s.err, nullptr) << s.err;
  ASSERT_TRUE(s.value.in && s.value.out && s.value.err);
  std::string text = "one\ntwo\n";
  ASSERT_EQ(::write(s.value.in.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  s.value.in.reset();  // end of input: cat ends
  EXPECT_EQ(readToEnd(s.value.out), text);
  // Standard error is read only after standard output ends, which works because the child's short
  // error text waits in its pipe meanwhile.
  EXPECT_EQ(readToEnd(s.value.err), "to-err\n");
  EXPECT_EQ(exitStatus(s.value.pid), 0);
}

TEST(Spawn, StreamsGoWhereTheyAreSent) {
  pelmora::testing::TempDir dir("pelmora-spawn");
  std::string file = dir.path + "/log";
  // The file is close-on-exec here, yet the child gets it as its standard output through the dup2
  // of a Dup stream.
  Fd log(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(log);
  struct Case {
    const char* name;
    Stdio out, err;
    std::string piped_out, piped_err, logged;
  } cases[] = {
      {"error joins output", Stdio::Piped(), Stdio::Stdout(), "out\nerr\n", "", ""},
      {"output to null", Stdio::Null(), Stdio::Piped(), "", "err\n", ""},
      {"both to a file", Stdio::Dup(log.get()), Stdio::Stdout(), "", "", "out\nerr\n"},
  };
  for (auto& c : cases) {
    // Emptied before each case so that logged compares against that case's writes alone.
    ASSERT_EQ(::ftruncate(log.get(), 0), 0);
    SpawnOptions opts;
    opts.argv = {"/bin/sh", "-c", "read x; echo out; echo err >&2; exit 3"};
    opts.in = Stdio::Null();  // read finds the end at once
    opts.out = c.out;
    opts.err = c.err;
    auto s = Spawn(opts);
    ASSERT_EQ(s.err, nullptr) << c.name << ": " << s.err;
    EXPECT_FALSE(s.value.in) << c.name;
    // Only streams asked for as pipes come back non-empty; the others count as "".
    EXPECT_EQ(s.value.out ? readToEnd(s.value.out) : "", c.piped_out) << c.name;
    EXPECT_EQ(s.value.err ? readToEnd(s.value.err) : "", c.piped_err) << c.name;
    // exit 3 shows the status comes through whatever the streams were set to.
    EXPECT_EQ(exitStatus(s.value.pid), 3) << c.name;
    EXPECT_EQ(pelmora::testing::Slurp(file), c.logged) << c.name;
  }
}

TEST(Spawn, EnvironmentAndWorkingFolder) {
  pelmora::testing::TempDir dir("pelmora-spawn");
  SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "echo \"[$ONLY][$HOME]\"; pwd"};
  // The given entries replace the environment as a whole, so HOME is unset and prints as empty.
  opts.env = std::vector<std::string>{"ONLY=1"};
  opts.cwd = dir.path;
  auto [out, code] = output(opts);
  EXPECT_EQ(code, 0);
  char real[4096];
  // Compared with the resolved path, so a temporary folder reached through a symbolic link still
  // matches what pwd prints.
  ASSERT_NE(::realpath(dir.path.c_str(), real), nullptr);
  EXPECT_EQ(out, "[1][]\n" + std::string(real) + "\n");

  pelmora::testing::EnvGuard guard({"PELMORA_SPAWN_TEST"});
  ::setenv("PELMORA_SPAWN_TEST", "inherited", 1);
  // With no env given, the child gets this process's environment as it is at Spawn, the setenv
  // above included.
  opts.env.reset();
  opts.cwd.clear();
  opts.argv = {"/bin/sh", "-c", "echo $PELMORA_SPAWN_TEST"};
  EXPECT_EQ(output(opts).first, "inherited\n");
}

TEST(Spawn, ProgramThatCannotStartIsAnError) {
  pelmora::testing::TempDir dir("pelmora-spawn");
  std::string plain = dir.path + "/plain";
  // The written file is not executable, so starting it fails with Permission denied.
  pelmora::testing::Spit(plain, "not a program");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool search;
    std::string cwd;
    std::string text, reason;
  } cases[] = {
      {"missing",
       {"/nonexistent/prog", "x"},
       false,
       "",
       "start /nonexistent/prog: No such file or directory",
       "No such file or directory"},
      {"not executable", {plain}, false, "", "start " + plain + ": Permission denied", "Permission denied"},
      {"not in PATH",
       {"pelmora-no-such-program"},
       true,
       "",
       "start pelmora-no-such-program: No such file or directory",
       "No such file or directory"},
      {"missing working folder",
       {"/bin/true"},
       false,
       dir.path + "/gone",
       "start /bin/true: No such file or directory",
       "No such file or directory"},
      {"no program", {}, false, "", "start: no program given", "start: no program given"},
  };
  for (auto& c : cases) {
    SpawnOptions opts;
    opts.argv = c.argv;
    opts.search_path = c.search;
    opts.cwd = c.cwd;
    // Pipes are asked for so the test can check that none is handed back when the start fails.
    opts.in = opts.out = Stdio::Piped();
    auto s = Spawn(opts);
    EXPECT_EQ(Text(s.err), c.text) << c.name;
    // For an error with no system cause, such as "no program given", InnermostText gives the whole
    // text.
    EXPECT_EQ(InnermostText(s.err), c.reason) << c.name;
    EXPECT_EQ(s.value.pid, -1) << c.name;
    EXPECT_FALSE(s.value.in || s.value.out) << c.name;
  }
  // A name found in PATH starts.
  SpawnOptions opts;
  // Found through PATH, so only the name is given.
  opts.argv = {"true"};
  opts.search_path = true;
  auto s = Spawn(opts);
  ASSERT_EQ(s.err, nullptr) << s.err;
  EXPECT_EQ(exitStatus(s.value.pid), 0);
}

TEST(Spawn, ContradictoryStreamsAreRefused) {
  struct Case {
    const char* name;
    Stdio in, out;
  } cases[] = {
      {"input from output", Stdio::Stdout(), Stdio::Inherit()},
      {"output to itself", Stdio::Inherit(), Stdio::Stdout()},
      {"no descriptor", Stdio::Dup(-1), Stdio::Inherit()},
  };
  for (auto& c : cases) {
    SpawnOptions opts;
    opts.argv = {"/bin/true"};
    opts.in = c.in;
    opts.out = c.out;
    auto s = Spawn(opts);
    // Only the prefix is checked, leaving the rest of each message's wording free.
    EXPECT_TRUE(Text(s.err).starts_with("start /bin/true: ")) << c.name << ": " << s.err;
    EXPECT_EQ(s.value.pid, -1) << c.name;
  }
}

TEST(Spawn, OnlyTheStandardStreamsAndKeptDescriptorsReachTheChild) {
  Fd leaked(::open("/dev/null", O_RDONLY));  // no close-on-exec, as a careless library leaves one
  Fd cloexec(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(leaked && cloexec);
  int l = leaked.get(), k = cloexec.get();
  struct Case {
    const char* name;
    bool closeOthers;
    std::vector<int> keep;
    std::set<int> present, absent;
  } cases[] = {
      {"closed", true, {}, {0, 1, 2}, {l, k}},
      {"closed but one kept", true, {k}, {0, 1, 2, k}, {l}},
      {"inherited", false, {}, {0, 1, 2, l}, {k}},
      {"inherited and one kept", false, {k}, {0, 1, 2, l, k}, {}},
  };
  for (auto& c : cases) {
    SpawnOptions opts;
    opts.argv = {"/bin/ls", "-l", "/proc/self/fd"};
    opts.close_other_fds = c.closeOthers;
    opts.keep_fds = c.keep;
    auto [out, code] = output(opts);
    EXPECT_EQ(code, 0) << c.name;
    std::set<int> fds = fdList(out);
    for (int fd : c.present) EXPECT_TRUE(fds.count(fd)) << c.name << ": " << fd << " missing in " << out;
    for (int fd : c.absent) EXPECT_FALSE(fds.count(fd)) << c.name << ": " << fd << " leaked in " << out;
    // Inherited ones include whatever the test runner left open.
    if (c.closeOthers) {
      // With close_other_fds the listing must hold exactly the standard streams and the kept
      // descriptors.
      EXPECT_EQ(fds, c.present) << c.name << ": " << out;
    }
  }
  EXPECT_EQ(::fcntl(k, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // kept in the child only
}

TEST(Spawn, ProcessGroupAndSession) {
  struct Case {
    const char* name;
    ProcessGroup group;
    bool ownGroup, ownSession;
  } cases[] = {
      {"inherited", ProcessGroup::kInherit, false, false},
      {"new group", ProcessGroup::kNew, true, false},
      {"new session", ProcessGroup::kNewSession, true, true},
  };
  for (auto& c : cases) {
    SpawnOptions opts;
    // sleep keeps the child alive while its group and session are read, and the kill below ends
    // it.
    opts.argv = {"/bin/sleep", "30"};
    opts.group = c.group;
    auto s = Spawn(opts);
    ASSERT_EQ(s.err, nullptr) << c.name << ": " << s.err;
    pid_t pid = s.value.pid;
    // A new group's id is the child's pid; otherwise the child shares this process's group.
    EXPECT_EQ(::getpgid(pid), c.ownGroup ? pid : ::getpgrp()) << c.name;
    // getsid(0) is this process's session, which the child shares unless a new session was asked
    // for.
    EXPECT_EQ(::getsid(pid), c.ownSession ? pid : ::getsid(0)) << c.name;
    ::kill(pid, SIGKILL);
    // Reaped with its killed status, 128 plus SIGKILL, so no child is left behind between cases.
    EXPECT_EQ(exitStatus(pid), 128 + SIGKILL) << c.name;
  }
}

TEST(Spawn, SignalMaskAndDefaults) {
  // This thread blocks SIGUSR1 and the process ignores SIGPIPE, as servers do.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  // The previous disposition is kept so the end of the test can restore it.
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  SpawnOptions opts;
  // With default options the child inherits the blocked SIGUSR1 and the ignored SIGPIPE, since
  // exec keeps both.
  EXPECT_TRUE(hasSignal(childMask(opts, "SigBlk"), SIGUSR1)) << "inherited mask";
  EXPECT_TRUE(hasSignal(childMask(opts, "SigIgn"), SIGPIPE)) << "inherited ignore";
  opts.clear_signal_mask = true;
  opts.default_signals = {SIGPIPE};
  EXPECT_FALSE(hasSignal(childMask(opts, "SigBlk"), SIGUSR1)) << "cleared mask";
  // default_signals resets SIGPIPE from ignored to its default action in the child.
  EXPECT_FALSE(hasSignal(childMask(opts, "SigIgn"), SIGPIPE)) << "default action";

  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A parent started with its standard streams closed gets pipe ends numbered
// 0-2; putting one stream in place must not overwrite another's pipe end.
void spawnWithClosedStandardStreams() {
  ::close(0);
  ::close(1);
  SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "echo lost; echo found >&2"};
  // With 0 and 1 closed the new pipe's ends take those numbers, so the child's write end for
  // standard error sits on 0 or 1 and would be overwritten by the descriptors put on the child's
  // streams unless moved above 2.
  opts.out = Stdio::Null();
  opts.err = Stdio::Piped();
  auto s = Spawn(opts);
  // _Exit ends the death-test process at once; code 2 marks a failed start and 1 wrong output, so
  // the two failures can be told apart.
  if (s.err) std::_Exit(2);
  std::string got = readToEnd(s.value.err);
  std::_Exit(got == "found\n" && exitStatus(s.value.pid) == 0 ? 0 : 1);
}

TEST(SpawnDeathTest, PipesSurviveClosedStandardStreams) {
  // The threadsafe style runs the death test in a freshly started copy of the test binary, not in
  // a fork of a running test process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(spawnWithClosedStandardStreams(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
