// Launch of the shell to its window being shown by the page (the test page's
// first frame), and the resident memory of the shell process alone (not the
// web view's helper processes, not the server), on an Xvfb of its own.
//
//   desktop_bench [launches]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "window_harness.h"

using namespace std::chrono;

namespace {

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  pelmora::desktop::harness::Xvfb x;
  if (x.Display().empty()) {
    std::cerr << "desktop_bench: Xvfb did not start\n";
    return 1;
  }
  std::vector<double> shown;
  std::vector<long> rss, rssSettled;
  for (int i = 0; i < launches; i++) {
    auto t0 = steady_clock::now();
    pelmora::desktop::harness::Desktop d(DESKTOP_TEST_BINARY, x.Display());
    if (!d.WaitEvent("shown")) {
      std::cerr << "desktop_bench: the window was never shown\n" << d.Stderr();
      return 1;
    }
    shown.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    rss.push_back(rssKiB(d.Pid()));
    std::this_thread::sleep_for(1s);
    rssSettled.push_back(rssKiB(d.Pid()));
    d.CloseInput();
    d.Wait();
  }
  auto stats = [](auto v) {
    std::sort(v.begin(), v.end());
    return std::make_tuple(v.front(), v[v.size() / 2], v.back());
  };
  auto [smin, smed, smax] = stats(shown);
  auto [rmin, rmed, rmax] = stats(rss);
  auto [qmin, qmed, qmax] = stats(rssSettled);
  std::printf("desktop_bench: %d launches on the embedded test page\n", launches);
  std::printf("launch to window shown (page's first frame): median %.0f ms, min %.0f ms, max %.0f ms\n", smed, smin,
              smax);
  std::printf("shell RSS at shown: median %ld KiB (min %ld, max %ld); 1 s later: median %ld KiB (min %ld, max %ld)\n",
              rmed, rmin, rmax, qmed, qmin, qmax);
  return 0;
}
