// The update download through the real shell into its page: a local update
// service offers a signed installer of the given size, the test build's
// page asks to install it, and the run ends when the installer starts.
// Per run and shell: the time from the install request to the installer's
// start, the processor time of the shell and of its web process over the
// download, and, beside them, the same download by curl.
//
//   update_bench [--size MiB] [--runs N] [shell...]
//     shells: test builds of the shell (default: this build's); the runs
//     alternate between them.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "test_keys.h"
#include "testing/files.h"
#include "window_harness.h"

using namespace std::chrono;

namespace {

namespace pt = pelmora::testing;
namespace testkeys = pelmora::desktop::testkeys;
using pelmora::desktop::harness::Desktop;
using pelmora::desktop::harness::UpdateService;
using pelmora::desktop::harness::Xvfb;

// Processor seconds (user and system) of a process, or -1 once it is gone.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The web process among the shell's children.
pid_t webProcess(pid_t shell) {
  std::string out;
  if (FILE* p = ::popen(("pgrep -P " + std::to_string(shell) + " -f WebKitWebProcess").c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return std::atoi(out.c_str());
}

struct Run {
  double seconds = 0, shellCpu = 0, webCpu = 0;
};

bool runOnce(const std::string& shell, UpdateService& svc, const std::string& pubkey, const std::string& signature,
             const std::string& display, Run& out) {
  svc.offer("9.0.0", signature);
  Desktop d(shell, display, {{"PELMORA_TEST_UPDATE_ENDPOINT", svc.srv.URL()}, {"PELMORA_TEST_UPDATE_PUBKEY", pubkey}});
  if (!d.WaitEvent("shown")) return false;
  if (d.Eval("return JSON.stringify(await window.pelmoraDesktop.invoke('update_check'))").is_null()) return false;
  pid_t web = webProcess(d.Pid());
  double shell0 = cpuSeconds(d.Pid()), web0 = web > 0 ? cpuSeconds(web) : 0;
  double shellLast = shell0, webLast = web0;
  auto t0 = steady_clock::now();
  d.Eval("window.pelmoraDesktop.invoke('update_install'); return 1;");
  // The shell exits as the installer starts: its processor time is read
  // until then.
  for (;;) {
    if (d.WaitEvent("installer-started", milliseconds(50))) break;
    if (steady_clock::now() - t0 > seconds(600)) return false;
    if (double c = cpuSeconds(d.Pid()); c >= 0) shellLast = c;
    if (web > 0)
      if (double c = cpuSeconds(web); c >= 0) webLast = c;
  }
  out.seconds = duration<double>(steady_clock::now() - t0).count();
  out.shellCpu = shellLast - shell0;
  out.webCpu = webLast - web0;
  d.Wait();
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 70;
  int runs = 3;
  std::vector<std::string> shells;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--size" && i + 1 < argc)
      mib = std::stoul(argv[++i]);
    else if (a == "--runs" && i + 1 < argc)
      runs = std::stoi(argv[++i]);
    else
      shells.push_back(a);
  }
  if (shells.empty()) shells.push_back(DESKTOP_TEST_BINARY);

  pt::TempDir dir("pelmora-update-bench");
  testkeys::MinisignKey key(dir.path);
  UpdateService svc;
  {
    std::lock_guard lk(svc.mu);
    svc.installer = "#!/bin/sh\nexit 0\n# " + std::string(mib << 20, 'x') + "\n";
    svc.gate = false;
  }
  std::string signature = testkeys::Base64(key.Sign(svc.installer));
  std::string pubkey = testkeys::Base64(key.PublicKeyFile());
  Xvfb xvfb;
  if (xvfb.Display().empty()) {
    std::cerr << "Xvfb did not start\n";
    return 1;
  }
  std::vector<std::vector<Run>> results(shells.size());
  std::vector<double> curl;
  for (int r = 0; r < runs; r++) {
    for (size_t s = 0; s < shells.size(); s++) {
      Run run;
      if (!runOnce(shells[s], svc, pubkey, signature, xvfb.Display(), run)) {
        std::cerr << "run " << r << " of " << shells[s] << " failed\n";
        return 1;
      }
      results[s].push_back(run);
      std::printf("run %d %s: %.2f s, shell %.2f s CPU, web process %.2f s CPU\n", r, shells[s].c_str(), run.seconds,
                  run.shellCpu, run.webCpu);
    }
    auto t0 = steady_clock::now();
    if (std::system(("curl -s -o /dev/null '" + svc.srv.URL() + "/installer'").c_str()) == 0)
      curl.push_back(duration<double>(steady_clock::now() - t0).count());
  }
  std::printf("\n%zu MiB installer, medians of %d runs:\n", mib, runs);
  for (size_t s = 0; s < shells.size(); s++) {
    std::vector<double> t, c, w;
    for (auto& x : results[s]) t.push_back(x.seconds), c.push_back(x.shellCpu), w.push_back(x.webCpu);
    std::printf("  %s: %.2f s to the installer, shell %.2f s CPU, web process %.2f s CPU\n", shells[s].c_str(),
                median(t), median(c), median(w));
  }
  if (!curl.empty()) std::printf("  curl: %.2f s\n", median(curl));
  return 0;
}
