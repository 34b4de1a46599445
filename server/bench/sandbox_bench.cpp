// The git review on a large workspace, through the route's logic, the remote
// client and the fake sandbox running real git:
//   1. a repository of N files (default 2,000), every one of them changed in
//      the working tree, diffed with mode "uncommitted";
//   2. a repository with U untracked files (default 20,000): a turn's
//      checkpoint and the "uncommitted" diff, and as the floor of the
//      checkpoint bare "git add -A && git write-tree" on a copy of that
//      repository, run the same way (the copy's index put back each round).
// Usage: sandbox_bench [N [U]]. Prints the wall time per request and the answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "sandbox/git.h"
#include "sandbox/routes.h"
#include "testing/fake_sandbox.h"
#include "testing/files.h"

using namespace pelmora;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs cmd from dir through the system shell. GIT_CONFIG_NOSYSTEM and a global config of /dev/null
// keep the machine's git settings out of the setup. Output is discarded, and the raw std::system
// status comes back, so any nonzero value counts as failure to the callers.
int sh(const std::string& dir, const std::string& cmd) {
  std::string full =
      "cd '" + dir + "' && export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null; " + cmd + " >/dev/null 2>&1";
  return std::system(full.c_str());
}

std::string body(int file, int version) {
  std::string s;
  for (int i = 0; i < 20; ++i)
    s += "file " + std::to_string(file) + " line " + std::to_string(i) +
         (i % 10 == 3 ? " v" + std::to_string(version) : "") + "\n";
  return s;
}

// Collects round times in milliseconds. text() sorts them in place and takes element size/2 as the
// median (index 1 for three rounds), so it needs at least one time.
struct Figures {
  std::vector<double> times;
  void add(Clock::duration d) { times.push_back(ms(d)); }
  std::string text() {
    std::sort(times.begin(), times.end());
    char buf[160];
    std::snprintf(buf, sizeof buf, "n=%zu  median %.1f ms  min %.1f ms  max %.1f ms", times.size(),
                  times[times.size() / 2], times.front(), times.back());
    return buf;
  }
};

// Checkpoints and the uncommitted diff of a workspace with many untracked files.
int untracked(testing::FakeSandbox& fake, const std::shared_ptr<sandbox::RemoteEnv>& env, int files) {
  // A workspace of its own, apart from main's repository, so the two benchmarks do not mix files.
  const std::string id = "bench00000000000000b";
  std::string ws = fake.Workspace(id);
  testing::Spit(ws + "/README", "tracked\n");
  // The base commit holds only README, so every file written below is untracked.
  if (sh(ws,
         "git init -q -b main . && git add -A && git -c user.name=b -c user.email=b@example.com commit -q -m base") !=
      0) {
    std::fprintf(stderr, "git setup failed\n");
    return 1;
  }
  // Spreads the files over 100 directories by f % 100. For example, f = 250 lands in
  // new/d50/u250.txt.
  for (int f = 0; f < files; ++f)
    testing::Spit(ws + "/new/d" + std::to_string(f % 100) + "/u" + std::to_string(f) + ".txt",
                  "untracked " + std::to_string(f) + "\n");
  const int rounds = 3;
  Figures cp, df;
  bool failed = false;
  for (int i = 0; i < rounds; ++i) {
    std::string out;
    sandbox::ExecRequest req;
    // Each round passes a fresh label (turn0, turn1, ...), so every round is a new checkpoint of
    // the same untracked tree.
    req.command = sandbox::script(sandbox::checkpointScript, {"turn" + std::to_string(i), sandbox::kDefaultGitEmail});
    req.timeout = 90;
    auto t0 = Clock::now();
    auto r = env->client->Exec(base::Background(), id, req, [&](const std::string& p) { out += p; });
    cp.add(Clock::now() - t0);
    // A transport error or a nonzero exit ends the checkpoint rounds. The floor and the diff route
    // still run afterwards, and the function returns 1 once they finish.
    if (r.err || r.value != 0) {
      std::printf("checkpoint, %d untracked files: FAILED after %.1f ms (exit %d): %s %s\n", files, cp.times.back(),
                  r.value, base::Text(r.err).c_str(), out.substr(0, 200).c_str());
      failed = true;
      break;
    }
  }
  if (!failed) std::printf("checkpoint, %d untracked files: %s\n", files, cp.text().c_str());
  std::fflush(stdout);
  // The floor: git alone on a copy, through the same exec path.
  const std::string copyID = "bench00000000000000c";
  std::string copy = fake.Workspace(copyID);
  // cp -a copies the workspace with its .git. The index is saved as index.base, holding only
  // README, so each round can put it back before timing.
  if (sh(ws, "cp -a . '" + copy + "/' && cp -p '" + copy + "/.git/index' '" + copy + "/.git/index.base'") != 0) {
    std::fprintf(stderr, "copy failed\n");
    return 1;
  }
  Figures bare;
  for (int i = 0; i < rounds; ++i) {
    sandbox::ExecRequest req;
    // Restoring index.base first makes git add -A stage every untracked file again in each round,
    // instead of finding them already staged by the previous round.
    req.command = "cd /workspace && cp -p .git/index.base .git/index && git add -A && git write-tree";
    req.timeout = 90;
    std::string out;
    auto t0 = Clock::now();
    auto r = env->client->Exec(base::Background(), copyID, req, [&](const std::string& p) { out += p; });
    bare.add(Clock::now() - t0);
    if (r.err || r.value != 0) {
      std::printf("bare git add -A && git write-tree: FAILED (exit %d): %s\n", r.value, out.substr(0, 200).c_str());
      return 1;
    }
  }
  std::printf("bare git add -A && git write-tree on a copy, %d untracked files: %s\n", files, bare.text().c_str());
  // The ratio is printed only when all checkpoint rounds succeeded. Otherwise cp.times would hold
  // just the failed round.
  if (!failed)
    std::printf("checkpoint / bare (medians): %.2f\n",
                cp.times[cp.times.size() / 2] / bare.times[bare.times.size() / 2]);
  std::fflush(stdout);
  // The thread lookup callback returns a default-constructed Result for any arguments.
  sandbox::SandboxRoutes routes(env,
                                [](const std::string&, const std::string&) { return base::Result<agent::Thread>(); });
  size_t answered = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto r = routes.diff(base::Background(), id, "uncommitted", "", "");
    df.add(Clock::now() - t0);
    if (r.err || r.value.status != 200) {
      std::printf("git diff route, %d untracked files: FAILED after %.1f ms: %s\n", files, df.times.back(),
                  base::Text(r.err).c_str());
      return 1;
    }
    // Counts the entries of the answer's "files" array. Only the last round's count is kept.
    answered = base::Parse(r.value.body).value["files"].size();
  }
  if (failed) return 1;
  std::printf("git diff route, %d untracked files (mode uncommitted): %s  answer %zu files\n", files, df.text().c_str(),
              answered);
  // Succeeds only when the answer lists exactly as many files as were written untracked.
  return answered == static_cast<size_t>(files) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for a non-numeric argument, which gives an empty repository.
  int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  int untrackedFiles = argc > 2 ? std::atoi(argv[2]) : 20000;
  int rounds = 5;
  testing::FakeSandbox fake;
  auto env = sandbox::NewRemoteEnv(fake.URL(), fake.Token(), "bench-secret", "preview.test");
  if (env.err) return 1;
  const std::string id = "bench00000000000000a";
  std::string ws = fake.Workspace(id);
  for (int f = 0; f < files; ++f)
    testing::Spit(ws + "/src/d" + std::to_string(f % 40) + "/f" + std::to_string(f) + ".txt", body(f, 1));
  if (sh(ws,
         "git init -q -b main . && git add -A && git -c user.name=b -c user.email=b@example.com commit -q -m base") !=
      0) {
    std::fprintf(stderr, "git setup failed\n");
    return 1;
  }
  // Rewrites every committed file as version 2, so all N files show a two-line change in the
  // working tree.
  for (int f = 0; f < files; ++f)
    testing::Spit(ws + "/src/d" + std::to_string(f % 40) + "/f" + std::to_string(f) + ".txt", body(f, 2));

  sandbox::SandboxRoutes routes(env.value,
                                [](const std::string&, const std::string&) { return base::Result<agent::Thread>(); });
  std::vector<double> times;
  size_t bytes = 0, answered = 0;
  // With five rounds the sorted median is element 2.
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto r = routes.diff(base::Background(), id, "uncommitted", "", "");
    times.push_back(ms(Clock::now() - t0));
    if (r.err || r.value.status != 200) {
      std::fprintf(stderr, "diff failed: %s\n", base::Text(r.err).c_str());
      return 1;
    }
    bytes = r.value.body.size();
    answered = base::Parse(r.value.body).value["files"].size();
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "git diff route, %d changed files (mode uncommitted): n=%d  median %.1f ms  min %.1f ms  max %.1f ms  "
      "answer %zu bytes, %zu files\n",
      files, rounds, times[times.size() / 2], times.front(), times.back(), bytes, answered);
  // The route must report every changed file. A shorter answer is flagged and makes the exit code
  // 1.
  bool whole = answered == static_cast<size_t>(files);
  if (!whole) std::printf("  WRONG: %zu of %d changed files in the answer\n", answered, files);
  std::fflush(stdout);
  // The untracked benchmark runs after the first one's figures are flushed. Its result is the exit
  // code only when the first answer was whole.
  int rc = untracked(fake, env.value, untrackedFiles);
  return whole ? rc : 1;
}
