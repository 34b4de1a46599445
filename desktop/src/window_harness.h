// Test helpers for the real window: an Xvfb display of our own, and the test
// build of the shell driven over its control channel (page scripts in on
// standard input, events and answers out as JSON lines on standard output).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "base/spawn.h"
#include "testing/eventually.h"
#include "testing/http_server.h"
#include "testing/process.h"

namespace pelmora::desktop::harness {

// Runs a shell command against the display and returns what it printed on
// standard output (and standard error with `withStderr`).
inline std::string RunOnDisplay(const std::string& display, const std::string& cmd, bool withStderr = false) {
  std::string full = "DISPLAY=" + display + " " + cmd + (withStderr ? " 2>&1" : "");
  std::string out;
  if (FILE* p = ::popen(full.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The xdotool words that put the pointer at x, y (screen coordinates) once
// it is there: none when it is there already, where `mousemove --sync`
// would wait some 15 s for a move that never comes.
inline std::string PointerTo(const std::string& display, int x, int y) {
  int px = -1, py = -1;
  std::sscanf(RunOnDisplay(display, "xdotool getmouselocation").c_str(), "x:%d y:%d", &px, &py);
  if (px == x && py == y) return "";
  return "mousemove --sync " + std::to_string(x) + " " + std::to_string(y);
}

// A window's position and size on the display, as xdotool reports them
// (all zero when it does not know the window).
struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};
inline Geometry WindowGeometry(const std::string& display, unsigned long xid) {
  Geometry g;
  std::string out = RunOnDisplay(display, "xdotool getwindowgeometry " + std::to_string(xid));
  size_t p = out.find("Position: "), s = out.find("Geometry: ");
  if (p != std::string::npos) std::sscanf(out.c_str() + p + 10, "%d,%d", &g.x, &g.y);
  if (s != std::string::npos) std::sscanf(out.c_str() + s + 10, "%dx%d", &g.w, &g.h);
  return g;
}

// What a capture of a window shows in the region `crop` (ImageMagick's
// geometry, "WxH+X+Y"; empty: all of it): its number of colours (an area
// nothing is drawn in has one or two; 0 when the capture failed) and the
// image's signature (equal pictures, equal signatures).
struct Capture {
  int colours = 0;
  std::string signature;
};
inline Capture CaptureWindow(const std::string& display, unsigned long xid, const std::string& crop = "") {
  std::string out =
      RunOnDisplay(display, "import -window " + std::to_string(xid) + " png:- | convert png:- " +
                                (crop.empty() ? "" : "-crop '" + crop + "' +repage ") + "-format '%k %#' info:");
  Capture c;
  std::istringstream in(out);
  if (!(in >> c.colours >> c.signature)) return {};
  return c;
}

// An Xvfb server on a free display (it picks the number itself), with one
// screen of the given size and depth.
class Xvfb {
 public:
  explicit Xvfb(const std::string& screen = "1920x1080x24") {
    auto p = base::MakePipe();
    if (p.err) return;
    // It writes the display number to the descriptor it is given, then a line feed.
    std::string fd = std::to_string(p.value.write.get());
    base::SpawnOptions opts;
    opts.argv = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    opts.search_path = true;
    opts.in = opts.out = opts.err = base::Stdio::Null();
    // Nothing else: a lock the caller holds (flock's descriptor) would stay
    // held by a server that outlives a killed test.
    opts.keep_fds = {p.value.write.get()};
    auto spawned = base::Spawn(opts);
    p.value.write.reset();
    if (spawned.err) return;
    pid_ = spawned.value.pid;
    std::string num;
    char c;
    while (::read(p.value.read.get(), &c, 1) == 1 && c != '\n') num += c;
    if (!num.empty()) display_ = ":" + num;
  }
  // Ended with SIGTERM; one that does not end within 10 s is killed, so
  // that the test program never hangs on its way out.
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      testing::WaitExit(pid_, std::chrono::seconds(10));
    }
  }
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The shell's test build, started with the given environment additions.
class Desktop {
 public:
  Desktop(const std::string& binary, const std::string& display, std::map<std::string, std::string> env = {}) {
    env["DISPLAY"] = display;
    env.emplace("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    env.emplace("PELMORA_REPLAY", "1");  // unless the test names its own model
    env["GDK_BACKEND"] = "x11";
    env.emplace("XDG_CONFIG_HOME", "/tmp/pelmora-window-test-config");
    child_ = std::make_unique<testing::Child>(binary, std::vector<std::string>{}, env);
  }

  // The next event named name (answers and other events seen meanwhile are kept).
  std::optional<base::Json> WaitEvent(const std::string& name,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    for (size_t i = 0; i < events_.size(); i++)
      if (events_[i].value("event", "") == name) {
        auto e = events_[i];
        events_.erase(events_.begin() + static_cast<long>(i));
        return e;
      }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = next(deadline)) {
      if (line->value("event", "") == name) return line;
      events_.push_back(*line);
    }
    return std::nullopt;
  }

  // The events named name read so far (they are not kept).
  std::vector<base::Json> TakeEvents(const std::string& name) {
    std::vector<base::Json> taken;
    std::erase_if(events_, [&](const base::Json& e) {
      if (e.value("event", "") != name) return false;
      taken.push_back(e);
      return true;
    });
    return taken;
  }

  // Runs the body of an async function in the page; its JSON result, or an
  // object {"error": text} when it threw.
  base::Json Eval(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return call({{"eval", body}}, timeout);
  }
  // {"visible", "maximized", "xid", "running"} of the window.
  base::Json Window() { return call({{"query", "window"}}, std::chrono::seconds(30)); }

  bool Alive() { return child_->pid() > 0 && ::kill(child_->pid(), 0) == 0; }
  int Wait() { return child_->Wait(std::chrono::seconds(60)); }
  std::string Stderr() { return child_->Stderr(); }
  pid_t Pid() const { return child_->pid(); }
  // The server child's process id, or -1.
  pid_t ServerPid() {
    std::string self = std::to_string(child_->pid());
    std::ifstream tasks("/proc/" + self + "/task/" + self + "/children");
    // Children of any thread are listed under the thread that started them.
    std::vector<pid_t> kids;
    std::string all;
    for (const auto& t : listDir("/proc/" + self + "/task")) {
      std::ifstream f("/proc/" + self + "/task/" + t + "/children");
      std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      all += s + " ";
    }
    std::istringstream in(all);
    pid_t p;
    while (in >> p) {
      std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "vusk") return p;
    }
    return -1;
  }
  void CloseInput() { child_->CloseStdin(); }

 private:
  base::Json call(base::Json msg, std::chrono::milliseconds timeout) {
    int id = ++nextId_;
    msg["id"] = id;
    child_->Write(msg.dump() + "\n");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = next(deadline)) {
      if (line->contains("id") && (*line)["id"] == id) {
        if ((*line)["ok"] == true) return line->value("value", base::Json(nullptr));
        return base::Json{{"error", line->value("error", "")}};
      }
      events_.push_back(*line);
    }
    return base::Json{{"error", "no answer from the window"}};
  }
  std::optional<base::Json> next(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = child_->ReadLine(left);
      if (!line) return std::nullopt;
      auto j = base::Parse(*line);
      if (j.ok() && j.value.is_object()) return j.value;
    }
  }
  static std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    std::string cmd = "ls '" + dir + "' 2>/dev/null";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p)) {
        std::string s(buf);
        while (!s.empty() && (s.back() == '\n')) s.pop_back();
        out.push_back(s);
      }
      ::pclose(p);
    }
    return out;
  }

  std::unique_ptr<testing::Child> child_;
  std::vector<base::Json> events_;
  int nextId_ = 0;
};

// A drag from another program, as from a file manager: the drag source
// (DRAG_SOURCE_BINARY, a small window in the display's top left corner)
// offers the addresses; the pointer presses there, moves to x, y (screen
// coordinates) and is let go once over() holds (the drop target has
// answered: a drop before that would be cancelled). False when the source
// did not start or the drag never came over the target.
template <typename Over>
bool DragInto(const std::string& source, const std::string& display, const std::vector<std::string>& uris, int x, int y,
              Over over) {
  testing::Child src(source, uris, {{"DISPLAY", display}, {"GDK_BACKEND", "x11"}});
  auto ready = src.ReadLine(std::chrono::seconds(30));
  if (!ready || ready->rfind("ready ", 0) != 0) return false;
  auto at = [](int px, int py) { return std::to_string(px) + " " + std::to_string(py); };
  RunOnDisplay(display, "xdotool mousemove --sync 50 50 mousedown 1 mousemove --sync 60 60 mousemove --sync 80 80");
  // Moves on over the target until it answers (each move is a new position for it).
  bool answered = testing::Eventually(
      [&, step = 0]() mutable {
        step++;
        RunOnDisplay(display, "xdotool mousemove --sync " + at(x + step % 2, y));
        return over();
      },
      std::chrono::seconds(30));
  RunOnDisplay(display, "xdotool mouseup 1");
  auto done = src.ReadLine(std::chrono::seconds(30));
  return answered && done && *done == "dropped";
}

// The update service for the window: a manifest and a download that waits
// until the test lets it go.
struct UpdateService {
  std::mutex mu;
  std::condition_variable cv;
  std::string manifest, installer;
  bool gate = true;
  testing::HttpServer srv;  // last: stopped first, while what its handlers read still exists
  UpdateService() {
    srv.Handle("GET", "/desktop/latest/latest.json", [this](const testing::ServerRequest&, testing::ResponseWriter& w) {
      std::lock_guard lk(mu);
      w.Send(200, manifest);
    });
    srv.Handle("GET", "/installer", [this](const testing::ServerRequest&, testing::ResponseWriter& w) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, std::chrono::seconds(60), [&] { return !gate; });
      std::string body = installer;
      lk.unlock();
      w.WriteHead(200, {{"Content-Length", std::to_string(body.size())}});
      w.Write(body);
    });
  }
  void offer(const std::string& version, const std::string& signature) {
    std::lock_guard lk(mu);
    manifest =
        base::Json{{"version", version},
                   {"notes", "Better"},
                   {"pub_date", "2026-05-01T09:05:00Z"},
                   {"platforms", {{"linux-x86_64", {{"url", srv.URL() + "/installer"}, {"signature", signature}}}}}}
            .dump();
  }
  void open() {
    std::lock_guard lk(mu);
    gate = false;
    cv.notify_all();
  }
};

}  // namespace pelmora::desktop::harness
