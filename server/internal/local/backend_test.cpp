/*
 * Exercises the local backend against a real temporary folder, covering commands, background jobs,
 * the private log folder, file reads and writes, listings, and the PowerShell command-line
 * helpers. The run helper gathers every chunk passed to the output callback and counts the calls.
 * The LocalBackend fixture gives each test a fresh folder and backend. The background test calls
 * StopJobs and removes its log before ending, so no job outlives it.
 */
#include "local/backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "local/paths.h"
#include "local/process.h"
#include "testing/eventually.h"
#include "testing/files.h"

namespace pelmora::local {
namespace {

using testing::Slurp;
using testing::Spit;
using testing::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Defaults to an empty cwd, a timeout of 0 (the default limit via EffectiveTimeout) and a
// foreground run.
sandbox::ExecRequest req(std::string command, std::string cwd = "", int64_t timeout = 0, bool background = false) {
  sandbox::ExecRequest r;
  r.command = std::move(command);
  r.cwd = std::move(cwd);
  r.timeout = timeout;
  r.background = background;
  return r;
}

// code is -1 with err set when Exec fails; pieces counts calls to the output callback.
struct Ran {
  int code;
  base::Error err;
  std::string out;
  int pieces = 0;
};

Ran run(Backend& b, const std::string& root, sandbox::ExecRequest req, base::Ctx ctx = base::Background()) {
  Ran r{};
  auto res = b.Exec(ctx, root, req, [&](const std::string& p) {
    r.out += p;
    ++r.pieces;
  });
  // Value and error are copied unconditionally, so a failed run shows code -1.
  r.code = res.value;
  r.err = res.err;
  return r;
}

class LocalBackend : public ::testing::Test {
 protected:
  TempDir dir{"pelmora-backend"};
  Backend b;
  base::Ctx ctx = base::Background();
};

TEST_F(LocalBackend, ExecOutputExitCodesAndEnvironment) {
  // Cases check that stderr is merged into the output, that the two bytes \377\376 come back as a
  // single '?', that cat ends at once, that pwd is the root, and that field 5 of /proc/$$/stat
  // (the process group) equals the shell's pid.
  struct Case {
    const char* command;
    int code;
    std::string out;
  } cases[] = {
      {"echo hi; echo err >&2; exit 3", 3, "hi\nerr\n"},
      {"printf 'a\\377\\376b'", 0, "a?b"},
      {"echo $CI $NO_COLOR $PYTHONIOENCODING", 0, "1 1 utf-8\n"},
      {"cat; echo end", 0, "end\n"},  // standard input is /dev/null
      {"pwd", 0, dir.path + "\n"},
      {"test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ && echo leader", 0, "leader\n"},
  };
  for (const auto& c : cases) {
    auto r = run(b, dir.path, req(c.command));
    EXPECT_FALSE(r.err) << c.command << ": " << base::Text(r.err);
    EXPECT_EQ(r.code, c.code) << c.command;
    EXPECT_EQ(r.out, c.out) << c.command;
  }
  fs::create_directory(dir.path + "/sub");
  // A cwd under /workspace maps onto the root, so "/workspace/sub" runs in dir/sub.
  auto r = run(b, dir.path, req("pwd", "/workspace/sub"));
  EXPECT_EQ(r.out, dir.path + "/sub\n");
}

TEST_F(LocalBackend, ChildrenInheritNoDescriptors) {
  // Opened without O_CLOEXEC, so only the spawn's own handling can keep it from the child.
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  auto r = run(b, dir.path, req("ls /proc/$$/fd; true"));  // bash stays the parent of ls
  close(leaked);
  std::istringstream in(r.out);
  std::string fd;
  while (in >> fd)
    EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "255") << "inherited fd " << fd << " in " << r.out;
}

TEST_F(LocalBackend, TimeoutsKillTheCommandAndMarkTheOutput) {
  EXPECT_EQ(EffectiveTimeout(0), 120);
  EXPECT_EQ(EffectiveTimeout(-4), 120);
  EXPECT_EQ(EffectiveTimeout(30), 30);
  EXPECT_EQ(EffectiveTimeout(5000), 1800);
  auto start = std::chrono::steady_clock::now();
  // A 1 s limit against a 30 s sleep; the 15 s bound leaves slack while proving the kill happened.
  auto r = run(b, dir.path, req("echo before; sleep 30", "", 1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.code, 124);
  EXPECT_EQ(r.out, "before\n\n[timed out after 1s]");
}

TEST_F(LocalBackend, CancelKillsTheCommandWithoutMarker) {
  // Cancelling after 200 ms must kill the command and give 128 + SIGKILL, with no timeout marker.
  auto [c, cancel] = base::WithCancel(base::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = run(b, dir.path, req("sleep 30"), c);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.code, 128 + SIGKILL);
  EXPECT_EQ(r.out.find("timed out"), std::string::npos);
}

TEST_F(LocalBackend, OutputHeldOpenByAChildEndsAfterTheWaitDelay) {
  auto start = std::chrono::steady_clock::now();
  // The subshell leaves a sleeping grandchild holding the output open; the run must end after at
  // least 1.5 s with an error, keeping "hi\n".
  auto r = run(b, dir.path, req("echo hi; (sleep 20 &)"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(r.code, -1);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.out, "hi\n");
}

TEST_F(LocalBackend, ExecRefusesBadWorkingFolders) {
  // ".." leaves the root and carries the "outside_folder" code; "nope" is simply missing.
  auto outside = run(b, dir.path, req("pwd", ".."));
  EXPECT_EQ(outside.code, -1);
  EXPECT_EQ(base::CodeOf(outside.err), "outside_folder");
  auto missing = run(b, dir.path, req("pwd", "nope"));
  EXPECT_EQ(missing.code, -1);
  EXPECT_TRUE(missing.err);
}

TEST_F(LocalBackend, BackgroundJobsLogPrivatelyAndStopJobsEndsThem) {
  // exec makes sleep replace the shell, so the reported pid stays alive for the check below.
  auto r = run(b, dir.path, req("echo started; exec sleep 60", "", 0, true));
  ASSERT_FALSE(r.err) << base::Text(r.err);
  EXPECT_EQ(r.code, 0);
  int pid = 0;
  char logPath[4096] = {0};
  // The width 4095 keeps the path within the buffer and its terminator.
  ASSERT_EQ(std::sscanf(r.out.c_str(), "started in background (pid %d)\nlog: %4095s", &pid, logPath), 2) << r.out;
  std::string log = logPath;
  auto logDir = JobLogDir();
  ASSERT_FALSE(logDir.err);
  EXPECT_EQ(log.rfind(logDir.value + "/job-", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(logDir.value.c_str(), &st), 0);
  // Both the logs folder and its per-user parent must be 0700, and the log itself 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(fs::path(logDir.value).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The job writes asynchronously, so the log is polled until it has content.
  testing::Eventually([&] { return !Slurp(log).empty(); });
  EXPECT_EQ(Slurp(log), "started\n");
  EXPECT_EQ(kill(pid, 0), 0);  // still running after Exec returned
  EXPECT_EQ(WatchedJobs(), 1);
  StopJobs();  // returns once the job's watcher has reaped it
  EXPECT_EQ(WatchedJobs(), 0);
  // Polled because the process may linger briefly after the kill.
  EXPECT_TRUE(testing::Eventually([&] { return kill(pid, 0) != 0; }));
  std::remove(log.c_str());
}

// Points TMPDIR at a scratch folder, plants a link where the per-user folder goes and expects
// refusal, then expects a 0777 folder to be accepted and narrowed to 0700, and finally restores
// TMPDIR.
TEST(JobLogDir, RefusesAPlantedLinkAndTightensAWideFolder) {
  TempDir tmp("pelmora-tmpdir");
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path.c_str(), 1);
  std::string user = tmp.path + "/pelmora-" + std::to_string(geteuid());
  TempDir elsewhere("pelmora-backend");
  fs::create_directory_symlink(elsewhere.path, user);
  auto planted = JobLogDir();
  EXPECT_TRUE(planted.err);
  fs::remove(user);
  fs::create_directory(user);
  chmod(user.c_str(), 0777);
  auto ok = JobLogDir();
  EXPECT_FALSE(ok.err) << base::Text(ok.err);
  struct stat st;
  stat(user.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

TEST_F(LocalBackend, ReadAndWriteFiles) {
  auto missing = b.ReadFile(ctx, dir.path, "/workspace/nope.txt");
  EXPECT_TRUE(base::Is(missing.err, sandbox::ErrFileNotFound));
  EXPECT_EQ(base::Text(missing.err), "file not found: /workspace/nope.txt");

  // Missing parents deep/er are created; the diff header uses the relative path.
  auto added = b.WriteFile(ctx, dir.path, "deep/er/new.txt", "a\nb\n");
  ASSERT_FALSE(added.err) << base::Text(added.err);
  EXPECT_EQ(added.value.kind, "add");
  EXPECT_EQ(added.value.diff, "--- a/deep/er/new.txt\n+++ b/deep/er/new.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  // Rewriting identical content is an update with an empty diff.
  auto same = b.WriteFile(ctx, dir.path, "deep/er/new.txt", "a\nb\n");
  EXPECT_EQ(same.value.kind, "update");
  EXPECT_EQ(same.value.diff, "");

  // The mode of an existing file is kept, and no temporary file stays behind.
  std::string script = dir.path + "/run.sh";
  Spit(script, "old\n");
  // 0750 must survive the replacement instead of the 0600 temporary or the 0644 default.
  chmod(script.c_str(), 0750);
  auto upd = b.WriteFile(ctx, dir.path, "run.sh", "new\n");
  ASSERT_FALSE(upd.err);
  struct stat st;
  ASSERT_EQ(stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(Slurp(script), "new\n");
  for (auto& e : fs::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);

  // A new file gets 0644; a link inside the folder is written through and stays a link.
  ASSERT_EQ(stat((dir.path + "/deep/er/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A relative link inside the folder pointing at run.sh.
  fs::create_symlink("run.sh", dir.path + "/alias.sh");
  ASSERT_FALSE(b.WriteFile(ctx, dir.path, "alias.sh", "via link\n").err);
  EXPECT_TRUE(fs::is_symlink(dir.path + "/alias.sh"));
  EXPECT_EQ(Slurp(script), "via link\n");

  // Reads stop one byte after the file limit.
  std::string big(sandbox::kReadLimit + 100, 'x');
  Spit(dir.path + "/big.txt", big);
  auto r = b.ReadFile(ctx, dir.path, "big.txt");
  EXPECT_EQ(static_cast<int64_t>(r.value.size()), sandbox::kReadLimit);

  // A parent that is a file: the write fails and the file is left as it was.
  auto under = b.WriteFile(ctx, dir.path, "run.sh/child.txt", "x");
  EXPECT_TRUE(under.err);
  EXPECT_EQ(Slurp(script), "via link\n");

  // A folder cannot be read or overwritten as a file.
  EXPECT_TRUE(b.ReadFile(ctx, dir.path, "deep").err);
  EXPECT_TRUE(b.WriteFile(ctx, dir.path, "deep", "x").err);
  EXPECT_TRUE(fs::is_directory(dir.path + "/deep"));
}

TEST_F(LocalBackend, ListSortsFoldersFirstAndCaps) {
  // Expected order: the folder zeta first, then A.txt before b.txt by lower-cased name, then link;
  // sizes come from the files' byte counts.
  Spit(dir.path + "/b.txt", "bb");
  Spit(dir.path + "/A.txt", "a");
  fs::create_directory(dir.path + "/zeta");
  fs::create_symlink("b.txt", dir.path + "/link");
  auto l = b.List(ctx, dir.path, ".");
  ASSERT_FALSE(l.err);
  ASSERT_EQ(l.value.entries.size(), 4u);
  EXPECT_EQ(l.value.entries[0].name, "zeta");
  EXPECT_EQ(l.value.entries[0].type, "dir");
  EXPECT_EQ(l.value.entries[1].name, "A.txt");
  EXPECT_EQ(l.value.entries[1].size, 1);
  EXPECT_EQ(l.value.entries[2].name, "b.txt");
  EXPECT_EQ(l.value.entries[2].size, 2);
  EXPECT_EQ(l.value.entries[3].type, "link");
  EXPECT_FALSE(l.value.truncated);

  fs::create_directory(dir.path + "/many");
  // 2500 files exceed the cap, so 2000 are returned and truncated is set.
  for (int i = 0; i < 2500; ++i) Spit(dir.path + "/many/f" + std::to_string(i), "");
  auto many = b.List(ctx, dir.path, "many");
  EXPECT_EQ(many.value.entries.size(), 2000u);
  EXPECT_TRUE(many.value.truncated);

  auto missing = b.List(ctx, dir.path, "gone");
  EXPECT_TRUE(base::Is(missing.err, sandbox::ErrFileNotFound));
  EXPECT_EQ(base::Text(missing.err), "file not found: gone");
}

TEST(PowerShell, CommandLine) {
  // Expects eight arguments, with the command appended after a 168-character prefix that begins
  // with the chcp step.
  auto args = PowerShellArgs("Get-ChildItem");
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[0], "powershell.exe");
  EXPECT_EQ(args[1] + " " + args[2] + " " + args[3] + " " + args[4] + " " + args[5] + " " + args[6],
            "-NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command");
  std::string prefix = args[7].substr(0, args[7].size() - std::string("Get-ChildItem").size());
  EXPECT_EQ(prefix.size(), 168u);
  EXPECT_EQ(prefix.rfind("chcp 65001 > $null; ", 0), 0u);
  EXPECT_EQ(args[7].substr(168), "Get-ChildItem");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "\"\""},
               {"plain", "plain"},
               {"two words", "\"two words\""},
               {"say \"hi\"", "\"say \\\"hi\\\"\""},
               {"C:\\dir\\", "C:\\dir\\"},
               {"C:\\my dir\\", "\"C:\\my dir\\\\\""}};
  for (auto& c : cases) EXPECT_EQ(EscapeArg(c.in), c.want) << c.in;
  // Arguments are joined with spaces after escaping, so only the spaced one gains quotes.
  EXPECT_EQ(WindowsCommandLine({"powershell.exe", "-Command", "echo 'a b'"}), "powershell.exe -Command \"echo 'a b'\"");
}

}  // namespace
}  // namespace pelmora::local
