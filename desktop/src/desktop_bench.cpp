// The shipped shell with the real page, measured beside the toolkit's floor
// (a minimal GTK 3 + WebKitGTK window with a static page) in the same run,
// on an Xvfb of its own:
//   - spawn to the first painted frame on screen (the window's area shows
//     more than black and the background colour both programs fill their
//     windows with before their page has drawn);
//   - resident (RSS) and proportional (PSS) memory summed over every process
//     of the program (the shell or the floor, the web view's processes and,
//     for the shell, vusk), five seconds after the spawn.
//
//   desktop_bench [launches [shell]]   (shell: another build of the shell to measure)
#include <dirent.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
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
#include <X11/extensions/XShm.h>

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
  std::map<std::string, std::pair<long, long>> byName;  // RSS and PSS of the processes of each name
};

Memory memoryOf(pid_t root) {
  Memory m;
  for (pid_t p : tree(root)) {
    std::string base = "/proc/" + std::to_string(p);
    long rss = field(base + "/status", "VmRSS:"), pss = field(base + "/smaps_rollup", "Pss:");
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    m.rss += rss;
    m.pss += pss;
    m.byName[name].first += rss;
    m.byName[name].second += pss;
    m.processes++;
  }
  return m;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one, five, fifteen;
  f >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The window's area (centred, 1280 x 820) on the screen, read through a
// shared-memory image when the X server offers one: a probe costs the copy
// in the server, not 4 MiB sent over the socket each time as with a plain
// XGetImage, so the frame is seen soon after it reaches the screen.
class Probe {
 public:
  explicit Probe(Display* dpy) : dpy_(dpy) {
    int sw = DisplayWidth(dpy, 0), sh = DisplayHeight(dpy, 0);
    x_ = (sw - kW) / 2, y_ = (sh - kH) / 2;
    if (!XShmQueryExtension(dpy)) return;
    img_ = XShmCreateImage(dpy, DefaultVisual(dpy, 0), DefaultDepth(dpy, 0), ZPixmap, nullptr, &shm_, kW, kH);
    if (!img_) return;
    shm_.shmid = ::shmget(IPC_PRIVATE, static_cast<size_t>(img_->bytes_per_line) * kH, IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      drop();
      return;
    }
    shm_.shmaddr = img_->data = static_cast<char*>(::shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      ::shmctl(shm_.shmid, IPC_RMID, nullptr);
      drop();
      return;
    }
    shm_.readOnly = False;
    if (!XShmAttach(dpy, &shm_)) {
      ::shmctl(shm_.shmid, IPC_RMID, nullptr);
      drop();
      return;
    }
    XSync(dpy, False);
    ::shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides have detached
    attached_ = true;
  }
  ~Probe() {
    if (attached_) XShmDetach(dpy_, &shm_);
    drop();
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // True when the area shows a painted page: more than black and the
  // background colour the shell and the floor fill their windows with.
  bool Painted() {
    XImage* img = nullptr;
    if (attached_) {
      if (!XShmGetImage(dpy_, DefaultRootWindow(dpy_), img_, x_, y_, AllPlanes)) return false;
      img = img_;
    } else {
      img = XGetImage(dpy_, DefaultRootWindow(dpy_), x_, y_, kW, kH, AllPlanes, ZPixmap);
      if (!img) return false;
    }
    long lit = 0;
    for (int j = 0; j < kH; j += 4)
      for (int i = 0; i < kW; i += 4) {
        unsigned long px = XGetPixel(img, i, j) & 0xffffff;
        if (px != 0 && px != 0x0a0a0a) lit++;
      }
    if (!attached_) XDestroyImage(img);
    return lit > 20;  // a few glyphs' worth: the page has drawn
  }

 private:
  static constexpr int kW = 1280, kH = 820;
  void drop() {
    if (img_) {
      if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(shm_.shmaddr);
      img_->data = nullptr;
      XDestroyImage(img_);
      img_ = nullptr;
    }
  }
  Display* dpy_;
  int x_ = 0, y_ = 0;
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
};

struct Run {
  double paintedMs = -1;
  Memory mem;
};

Run measure(const std::string& display, const std::string& binary, const std::string& home) {
  Run r;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return r;
  std::optional<Probe> probe(std::in_place, dpy);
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
    if (probe->Painted()) {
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
  for (int i = 0; i < 400 && probe->Painted(); i++) std::this_thread::sleep_for(10ms);
  probe.reset();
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
    std::map<std::string, std::vector<long>> rssOf, pssOf;  // by process name
    int processes = 0;
  } subjects[] = {{"shell (real page)", argc > 2 ? argv[2] : DESKTOP_BINARY, {}, {}, {}},
                  {"floor (static page)", FLOOR_BINARY, {}, {}, {}}};
  std::string loadBefore = loadAverage();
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
      for (auto& [name, m] : r.mem.byName) {
        s.rssOf[name].push_back(m.first);
        s.pssOf[name].push_back(m.second);
      }
    }
  std::printf("desktop_bench: %d launches each, interleaved; load average %s before, %s after\n", launches,
              loadBefore.c_str(), loadAverage().c_str());
  for (auto& s : subjects) {
    std::printf(
        "%-20s spawn to painted: median %4.0f ms (min %4.0f, max %4.0f); %d processes at 5 s: RSS %ld MiB, PSS %ld MiB "
        "(medians)\n",
        s.name, median(s.ms), *std::min_element(s.ms.begin(), s.ms.end()), *std::max_element(s.ms.begin(), s.ms.end()),
        s.processes, median(s.rss) / 1024, median(s.pss) / 1024);
    for (auto& [name, rss] : s.rssOf)
      std::printf("    %-16s RSS %4ld MiB, PSS %4ld MiB\n", name.c_str(), median(rss) / 1024,
                  median(s.pssOf[name]) / 1024);
  }
  double dms = median(subjects[0].ms) - median(subjects[1].ms);
  double rssRatio = double(median(subjects[0].rss)) / double(median(subjects[1].rss));
  double pssRatio = double(median(subjects[0].pss)) / double(median(subjects[1].pss));
  auto met = [](bool ok) { return ok ? "met" : "NOT met"; };
  std::printf("shell vs floor: %+.0f ms to painted (target within +300 ms: %s)\n", dms, met(dms <= 300));
  std::printf("                RSS %+.0f%% (target within +15%%: %s), PSS %+.0f%% (target within +15%%: %s)\n",
              (rssRatio - 1) * 100, met(rssRatio <= 1.15), (pssRatio - 1) * 100, met(pssRatio <= 1.15));
  return 0;
}
