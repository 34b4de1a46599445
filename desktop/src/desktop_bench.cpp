// The shipped shell with the real page, measured beside the toolkit's floor
// (a minimal GTK 3 + WebKitGTK window with a static page) in the same run,
// on an Xvfb of its own:
//   - spawn to the first painted frame on screen (the window's area shows
//     more than black and the background colour);
//   - resident (RSS) and proportional (PSS) memory summed over every process
//     of the program (the shell or the floor, the web view's processes and,
//     for the shell, vusk), five seconds after the spawn.
//
//   desktop_bench [launches [shell]]   (shell: another build of the shell to measure)
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/process.h"
#include "window_harness.h"
// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono;

namespace {

namespace testing = pelmora::testing;

// pid and all its descendants.
std::vector<pid_t> tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
      std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      size_t close = s.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(s.substr(close + 2));
      char state;
      pid_t ppid;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    ::closedir(d);
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); i++)
    for (auto& [p, pp] : parent)
      if (pp == out[i]) out.push_back(p);
  return out;
}

long field(const std::string& file, const std::string& name) {
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(name.size()));
  return 0;
}

struct Memory {
  long rss = 0, pss = 0;  // KiB
  int processes = 0;
};

Memory memoryOf(pid_t root) {
  Memory m;
  for (pid_t p : tree(root)) {
    std::string base = "/proc/" + std::to_string(p);
    m.rss += field(base + "/status", "VmRSS:");
    m.pss += field(base + "/smaps_rollup", "Pss:");
    m.processes++;
  }
  return m;
}

// True when the window's area (centred, 1280 x 820) shows a painted page.
bool painted(Display* dpy) {
  int sw = DisplayWidth(dpy, 0), sh = DisplayHeight(dpy, 0);
  int w = 1280, h = 820, x = (sw - w) / 2, y = (sh - h) / 2;
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, h, AllPlanes, ZPixmap);
  if (!img) return false;
  long lit = 0, total = 0;
  for (int j = 0; j < h; j += 4)
    for (int i = 0; i < w; i += 4) {
      unsigned long px = XGetPixel(img, i, j) & 0xffffff;
      total++;
      if (px != 0 && px != 0x0a0a0a) lit++;
    }
  XDestroyImage(img);
  (void)total;
  return lit > 20;  // a few glyphs' worth: the page has drawn
}

struct Run {
  double paintedMs = -1;
  Memory mem;
};

Run measure(const std::string& display, const std::string& binary, const std::string& home) {
  Run r;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return r;
  std::map<std::string, std::string> env = {{"DISPLAY", display},
                                            {"GDK_BACKEND", "x11"},
                                            {"PELMORA_REPLAY", "1"},
                                            {"HOME", home},
                                            {"XDG_DATA_HOME", home + "/data"},
                                            {"XDG_CACHE_HOME", home + "/cache"},
                                            {"XDG_CONFIG_HOME", home + "/config"}};
  auto t0 = steady_clock::now();
  testing::Child child(binary, {}, env);
  while (steady_clock::now() - t0 < 30s) {
    if (painted(dpy)) {
      r.paintedMs = duration<double, std::milli>(steady_clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_until(t0 + 5s);
  r.mem = memoryOf(child.pid());
  child.Signal(SIGTERM);
  child.Wait(std::chrono::seconds(20));
  // Wait until the window has gone from the screen.
  for (int i = 0; i < 400 && painted(dpy); i++) std::this_thread::sleep_for(10ms);
  XCloseDisplay(dpy);
  return r;
}

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  pelmora::desktop::harness::Xvfb x;
  if (x.Display().empty()) {
    std::cerr << "desktop_bench: Xvfb did not start\n";
    return 1;
  }
  struct Subject {
    const char* name;
    std::string binary;
    std::vector<double> ms;
    std::vector<long> rss, pss;
    int processes = 0;
  } subjects[] = {{"shell (real page)", argc > 2 ? argv[2] : DESKTOP_BINARY, {}, {}, {}},
                  {"floor (static page)", FLOOR_BINARY, {}, {}, {}}};
  for (int i = 0; i < launches; i++)
    for (auto& s : subjects) {  // interleaved: both see the same machine load
      testing::TempDir home("pelmora-bench-home");
      Run r = measure(x.Display(), s.binary, home.path);
      if (r.paintedMs < 0) {
        std::cerr << "desktop_bench: " << s.name << " never painted\n";
        return 1;
      }
      s.ms.push_back(r.paintedMs);
      s.rss.push_back(r.mem.rss);
      s.pss.push_back(r.mem.pss);
      s.processes = r.mem.processes;
    }
  std::printf("desktop_bench: %d launches each, interleaved\n", launches);
  for (auto& s : subjects)
    std::printf(
        "%-20s spawn to painted: median %4.0f ms (min %4.0f, max %4.0f); %d processes at 5 s: RSS %ld MiB, PSS %ld MiB "
        "(medians)\n",
        s.name, median(s.ms), *std::min_element(s.ms.begin(), s.ms.end()), *std::max_element(s.ms.begin(), s.ms.end()),
        s.processes, median(s.rss) / 1024, median(s.pss) / 1024);
  double dms = median(subjects[0].ms) - median(subjects[1].ms);
  double rssRatio = double(median(subjects[0].rss)) / double(median(subjects[1].rss));
  double pssRatio = double(median(subjects[0].pss)) / double(median(subjects[1].pss));
  std::printf(
      "shell vs floor: %+.0f ms to painted (target within 300 ms), RSS %+.0f%%, PSS %+.0f%% (target within 15%%)\n",
      dms, (rssRatio - 1) * 100, (pssRatio - 1) * 100);
  return 0;
}
