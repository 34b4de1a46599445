// The git diff route on a large change: a repository of N files (default
// 2,000), every one of them changed in the working tree, diffed with mode
// "uncommitted" through the route's logic, the remote client and the fake
// sandbox running real git. Prints the wall time per request and the answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "sandbox/routes.h"
#include "testing/fake_sandbox.h"
#include "testing/files.h"

using namespace pelmora;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int sh(const std::string& dir, const std::string& cmd) {
  std::string full = "cd '" + dir + "' && export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null; " + cmd +
                     " >/dev/null 2>&1";
  return std::system(full.c_str());
}

std::string body(int file, int version) {
  std::string s;
  for (int i = 0; i < 20; ++i)
    s += "file " + std::to_string(file) + " line " + std::to_string(i) + (i % 10 == 3 ? " v" + std::to_string(version) : "") + "\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = 5;
  testing::FakeSandbox fake;
  auto env = sandbox::NewRemoteEnv(fake.URL(), fake.Token(), "bench-secret", "preview.test");
  if (env.err) return 1;
  const std::string id = "bench00000000000000a";
  std::string ws = fake.Workspace(id);
  for (int f = 0; f < files; ++f) testing::Spit(ws + "/src/d" + std::to_string(f % 40) + "/f" + std::to_string(f) + ".txt", body(f, 1));
  if (sh(ws, "git init -q -b main . && git add -A && git -c user.name=b -c user.email=b@example.com commit -q -m base") != 0) {
    std::fprintf(stderr, "git setup failed\n");
    return 1;
  }
  for (int f = 0; f < files; ++f) testing::Spit(ws + "/src/d" + std::to_string(f % 40) + "/f" + std::to_string(f) + ".txt", body(f, 2));

  sandbox::SandboxRoutes routes(env.value, [](const std::string&, const std::string&) { return base::Result<agent::Thread>(); });
  std::vector<double> times;
  size_t bytes = 0, answered = 0;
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
  std::printf("git diff route, %d changed files (mode uncommitted): n=%d  median %.1f ms  min %.1f ms  max %.1f ms  "
              "answer %zu bytes, %zu files\n",
              files, rounds, times[times.size() / 2], times.front(), times.back(), bytes, answered);
  return answered == static_cast<size_t>(files) ? 0 : 1;
}
