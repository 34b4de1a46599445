// The shipped shell with the real page, measured beside the toolkit's floor
// (a minimal GTK 3 + WebKitGTK window with a static page) in the same run,
// on an Xvfb of its own:
//   - both in English, as the floor's page is: spawn to the first painted
//     frame on screen (the window's area shows more than black and the
//     background colour both programs fill their windows with before their
//     page has drawn);
//   - resident (RSS) and proportional (PSS) memory summed over every process
//     of the program (the shell or the floor, the web view's processes and,
//     for the shell, vusk), five seconds after the spawn;
//   - in one chat of the real page (the shell's test build, whose control
//     channel drives the page; the model is the fake chat service of
//     pelmora-fakes): the web process's memory over many turns, and the
//     growth per turn, and the same turns through the bridge alone, not
//     shown (what the shell, the bridge and the server keep without the
//     page's views), with the garbage collections the shell had run after
//     the turns;
//   - long answers (8 and 32 MiB of Markdown): from the send to the whole
//     answer shown, and how long the page stays frozen after the last of
//     the answer has reached it (its main thread's stalls over 100 ms).
//
//   desktop_bench [launches [shell...]] [--turns N] [--answers MiB,...] [--only launches|chat]
//   (shell: other builds of the shell to launch instead, each against the
//   floor, all interleaved in the one run, so that two builds compare on
//   the same machine load; --turns 0 and an empty --answers leave those
//   parts out)
#include <dirent.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "testing/files.h"
#include "testing/process.h"
#include "window_harness.h"
// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

using namespace std::chrono;
using namespace std::chrono_literals;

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
                                            // English, as the floor's page: a system with no
                                            // language set gets the page in Chinese, and the
                                            // CJK faces it then opens are the script's cost,
                                            // not the shell's.
                                            {"LANG", "en_US.UTF-8"},
                                            {"LANGUAGE", "en_US"},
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

// --- One chat of the real page --------------------------------------------

using pelmora::base::Json;

// The fake services; one command a line on standard input.
class Fakes {
 public:
  Fakes() : child_(FAKES_BINARY, {}) {
    if (auto line = child_.ReadLine(std::chrono::seconds(60))) {
      auto j = pelmora::base::Parse(*line);
      if (j.ok() && j.value.is_object()) info_ = j.value;
    }
  }
  ~Fakes() {
    child_.CloseStdin();
    child_.Wait(std::chrono::seconds(10));
  }
  bool Ok() const { return info_.contains("chat"); }
  const Json& Info() const { return info_; }
  bool Command(const Json& cmd) {
    if (!child_.Write(cmd.dump() + "\n")) return false;
    auto line = child_.ReadLine(std::chrono::seconds(60));
    return line && line->find("\"ok\":true") != std::string::npos;
  }

 private:
  testing::Child child_;
  Json info_;
};

// The web process of the shell (the one child of that name).
pid_t webProcess(pid_t shell) {
  for (pid_t p : tree(shell)) {
    std::ifstream comm("/proc/" + std::to_string(p) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "WebKitWebProces") return p;
  }
  return -1;
}

std::pair<long, long> rssPss(pid_t p) {
  std::string base = "/proc/" + std::to_string(p);
  return {field(base + "/status", "VmRSS:"), field(base + "/smaps_rollup", "Pss:")};
}

// Page script: sends text from the composer as the Enter key does and waits
// until a new turn has completed; answers the number of turns shown.
std::string sendScript(const std::string& text) {
  return "const ta = () => document.getElementById('pm-composer');\n"
         "const before = document.querySelectorAll('[data-testid=turn]').length;\n"
         "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(ta(), " +
         Json(text).dump() +
         ");\n"
         "ta().dispatchEvent(new Event('input', {bubbles: true}));\n"
         "await new Promise((r) => setTimeout(r, 0));\n"
         "ta().dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', code: 'Enter', bubbles: true, cancelable: "
         "true}));\n"
         "for (;;) {\n"
         "  const turns = document.querySelectorAll('[data-testid=turn]');\n"
         "  const last = turns[turns.length - 1];\n"
         "  if (turns.length > before && last.dataset.status === 'completed') return turns.length;\n"
         "  await new Promise((r) => setTimeout(r, 5));\n"
         "}";
}

// Page script: one turn of the chat "bridge only", sent and followed on the
// server's line channel (the bridge's agent_send and agent events) beside
// the page, whose store and views never hear of it; answers the number of
// turns completed that way.
const char* kBridgeTurnScript = R"JS(
  if (!window.__bridgeTurns) {
    const b = (window.__bridgeTurns = { next: 1e9, waits: new Map(), done: 0 });
    window.pelmoraDesktop.listen('agent', (line) => {
      const m = JSON.parse(line);
      if (typeof m.id === 'number' && b.waits.has(m.id)) {
        b.waits.get(m.id)(m);
        b.waits.delete(m.id);
      }
      if (m.method === 'event' && m.params && m.params.type === 'turn.completed') b.done++;
    });
    b.req = (method, params) => new Promise((ok) => {
      const id = ++b.next;
      b.waits.set(id, ok);
      window.pelmoraDesktop.invoke('agent_send', { line: JSON.stringify({ id, method, params }) });
    });
    const t = await b.req('thread/start', { title: 'Bridge only' });
    if (!t.result) return t;
    b.thread = (t.result.thread || t.result).id;
  }
  const b = window.__bridgeTurns;
  const before = b.done;
  const st = await b.req('turn/start', { id: b.thread, text: 'A turn of the chat' });
  if (!st.result) return st;
  await b.req('turn/subscribe', { turn_id: (st.result.turn || st.result).id, since: 0 });
  while (b.done === before) await new Promise((r) => setTimeout(r, 5));
  return b.done;)JS";

// The page's garbage collections that the shell had run after turns: how
// many, and how long they took.
std::string collections(pelmora::desktop::harness::Desktop& app) {
  std::vector<double> ms;
  for (auto& e : app.TakeEvents("collected")) ms.push_back(e.value("ms", -1.0));
  if (ms.empty()) return "garbage collections after turns: none";
  std::sort(ms.begin(), ms.end());
  char out[160];
  std::snprintf(out, sizeof out, "garbage collections after turns: %zu, median %.0f ms, longest %.0f ms", ms.size(),
                ms[ms.size() / 2], ms.back());
  return out;
}

struct Chat {
  testing::TempDir home{"pelmora-bench-chat"};
  std::unique_ptr<pelmora::desktop::harness::Desktop> app;
  bool Start(const std::string& display, Fakes& fakes) {
    // Signed in (a session on disk), the model reached with a key.
    std::string config = home.path + "/config/Pelmora";
    std::filesystem::create_directories(config);
    std::ofstream(config + "/session.json") << R"({"refresh_token":"bench","user":{"id":"u1","phone":"13800138000"}})";
    app = std::make_unique<pelmora::desktop::harness::Desktop>(
        DESKTOP_WEB_TEST_BINARY, display,
        std::map<std::string, std::string>{{"PELMORA_REPLAY", ""},
                                           {"DEEPSEEK_API_KEY", "sk-bench"},
                                           {"DEEPSEEK_BASE_URL", fakes.Info().value("chat", "")},
                                           {"PELMORA_API", fakes.Info().value("hosted", "")},
                                           {"HOME", home.path},
                                           {"XDG_CONFIG_HOME", home.path + "/config"},
                                           {"XDG_DATA_HOME", home.path + "/data"},
                                           {"XDG_CACHE_HOME", home.path + "/cache"},
                                           {"TMPDIR", home.path},
                                           {"LANG", "en_US.UTF-8"},
                                           {"LANGUAGE", "en_US"}});
    if (!app->WaitEvent("shown")) return false;
    return testing::Eventually([&] { return app->Eval("return !!document.getElementById('pm-composer')") == true; },
                               std::chrono::seconds(60));
  }
};

// shown: the turns sent from the composer and shown in the page; else the
// same turns through the bridge alone (what the shell, the bridge and the
// server keep, without the page's views).
int chatTurns(const std::string& display, Fakes& fakes, int turns, bool shown) {
  Chat chat;
  if (!chat.Start(display, fakes)) {
    std::cerr << "desktop_bench: the page did not come up: " << chat.app->Stderr() << "\n";
    return 1;
  }
  pid_t web = webProcess(chat.app->Pid());
  std::printf("one chat, %d turns (the answer: \"Done.\"%s): web process RSS / PSS after each step\n", turns,
              shown ? "" : ", through the bridge alone, not shown in the page");
  std::vector<std::pair<int, std::pair<long, long>>> marks;
  auto t0 = steady_clock::now();
  for (int i = 1; i <= turns; i++) {
    Json r = chat.app->Eval(shown ? sendScript("Turn " + std::to_string(i) + " of the chat") : kBridgeTurnScript,
                            std::chrono::seconds(120));
    if (!r.is_number()) {
      std::cerr << "desktop_bench: turn " << i << " did not complete: " << r.dump() << "\n";
      return 1;
    }
    if (i == 1 || i == 10 || i % 50 == 0) {
      auto m = rssPss(web);
      marks.push_back({i, m});
      Json page = chat.app->Eval(
          "return [document.getElementsByTagName('*').length, document.getAnimations().length,"
          " performance.getEntries().length, document.body.innerHTML.length,"
          " document.querySelector('[data-testid=thread-view]')?.scrollHeight ?? 0]");
      // Where the PSS lies: anonymous memory (the heaps), mapped files, shared memory.
      std::string rollup = "/proc/" + std::to_string(web) + "/smaps_rollup";
      std::printf(
          "    after turn %3d: RSS %4ld MiB, PSS %4ld MiB (anon %ld, file %ld, shmem %ld MiB; %d turns done; page: %s "
          "elements, animations, performance entries, HTML length, scroll height; %.0f s)\n",
          i, m.first / 1024, m.second / 1024, field(rollup, "Pss_Anon:") / 1024, field(rollup, "Pss_File:") / 1024,
          field(rollup, "Pss_Shmem:") / 1024, r.get<int>(), page.dump().c_str(),
          duration<double>(steady_clock::now() - t0).count());
      std::fflush(stdout);
    }
  }
  // RSS and PSS per turn from turn `from` to the last mark, if both were marked.
  auto growth = [&](int from) -> std::optional<std::pair<double, double>> {
    auto m = std::find_if(marks.begin(), marks.end(), [&](auto& x) { return x.first == from; });
    if (m == marks.end() || marks.back().first <= from) return std::nullopt;
    double n = marks.back().first - from;
    return std::pair{(marks.back().second.first - m->second.first) / n,
                     (marks.back().second.second - m->second.second) / n};
  };
  if (auto g = growth(10)) {
    auto [rss, pss] = *g;
    std::printf("web process growth per turn (turns 10 to %d): RSS %+.0f KiB, PSS %+.0f KiB (%s%s)\n",
                marks.back().first, rss, pss,
                shown ? "target under 100 KiB: " : "the shell, the bridge and the server alone",
                !shown                   ? ""
                : rss < 100 && pss < 100 ? "met"
                                         : "NOT met");
  }
  // Past the engine's warm-up (its compiled code and the room its heap
  // takes), what the turns add.
  if (auto g = growth(50))
    std::printf("web process growth per turn after the first 50 (turns 50 to %d): RSS %+.0f KiB, PSS %+.0f KiB\n",
                marks.back().first, g->first, g->second);
  if (shown) std::printf("%s\n", collections(*chat.app).c_str());
  chat.app->CloseInput();
  chat.app->Wait();
  return 0;
}

// Markdown of about `bytes`: paragraphs, a heading and a list now and then.
std::vector<std::string> longAnswer(size_t bytes, size_t piece) {
  std::string all;
  for (int n = 1; all.size() < bytes; n++) {
    if (n % 40 == 1) all += "## Part " + std::to_string(n / 40 + 1) + "\n\n";
    all += "Paragraph " + std::to_string(n) +
           " of the long answer, with `code`, **bold** words and a [link](https://example.com/" + std::to_string(n) +
           ") among plain ones that wrap over a few lines of the conversation in a window of the usual width.\n\n";
    if (n % 25 == 0) all += "- one item\n- another item\n- a third item\n\n";
  }
  all += "The end of the answer.";
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); i += piece) out.push_back(all.substr(i, piece));
  return out;
}

int longAnswers(const std::string& display, Fakes& fakes, const std::vector<int>& mibs) {
  for (int mib : mibs) {
    Json steps = Json::array();
    for (auto& p : longAnswer(static_cast<size_t>(mib) << 20, 64 << 10)) steps.push_back({{"text", p}});
    steps.push_back({{"usage", Json::array({100, 5})}});
    if (!fakes.Command({{"stream", steps}})) {
      std::cerr << "desktop_bench: the fake chat refused the answer\n";
      return 1;
    }
    Chat chat;
    if (!chat.Start(display, fakes)) {
      std::cerr << "desktop_bench: the page did not come up: " << chat.app->Stderr() << "\n";
      return 1;
    }
    pid_t web = webProcess(chat.app->Pid());
    // In the page: every stall of its main thread over 100 ms, and when the
    // last server line came in.
    chat.app->Eval(
        "window.__stalls = []; let last = performance.now();"
        "setInterval(() => { const now = performance.now(); if (now - last > 100) window.__stalls.push([last, now]);"
        " last = now; }, 20);"
        "window.pelmoraDesktop.listen('agent', () => { window.__lastLine = performance.now(); });"
        "return 1;");
    long peak = 0;
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done) {
        peak = std::max(peak, rssPss(web).first);
        std::this_thread::sleep_for(50ms);
      }
    });
    Json start = chat.app->Eval("window.__sent = performance.now(); return 1;");
    Json r = chat.app->Eval(sendScript("Write a long answer"), std::chrono::seconds(600));
    // The whole answer shown, rendered (not as the plain text shown until
    // the renderer has it, nor with text left to parse); checked twice a
    // second and cheaply, as reading all of the text would keep the page
    // busy itself.
    const std::string lastBlock =
        "(() => { const m = [...document.querySelectorAll('[data-testid=agent-message] .pm-md')].pop();"
        " return !!m && m.classList.contains('whitespace-normal') && !m.querySelector('[data-testid=unparsed]')"
        " && (m.lastElementChild?.textContent ?? '').endsWith('The end of the answer.'); })()";
    for (auto until = steady_clock::now() + 600s; steady_clock::now() < until;) {
      if (chat.app->Eval("return " + lastBlock) == true) break;
      std::this_thread::sleep_for(500ms);
    }
    Json shown = chat.app->Eval("return performance.now()");
    // Then quiet for two seconds of the page's time.
    for (auto until = steady_clock::now() + 600s; steady_clock::now() < until;) {
      if (chat.app->Eval("const s = window.__stalls; const end = s.length ? s[s.length - 1][1] : 0;"
                         "return performance.now() - Math.max(end, " +
                         shown.dump() + ") > 2000") == true)
        break;
      std::this_thread::sleep_for(500ms);
    }
    done = true;
    watch.join();
    Json f = chat.app->Eval(
        "const after = window.__stalls.filter((s) => s[1] > window.__lastLine);"
        "const frozen = after.reduce((a, s) => a + (s[1] - Math.max(s[0], window.__lastLine)), 0);"
        "const longest = window.__stalls.reduce((a, s) => Math.max(a, s[1] - s[0]), 0);"
        "return {shown: " +
        shown.dump() + " - window.__sent, frozen, longest, end: " + lastBlock + "};");
    (void)start;
    if (!r.is_number() || !f.is_object()) {
      std::cerr << "desktop_bench: the " << mib << " MiB answer did not complete: " << r.dump() << "\n";
      return 1;
    }
    std::printf(
        "%2d MiB answer: send to all of it shown %6.0f ms; frozen after its last line reached the page %6.0f ms; "
        "longest stall %5.0f ms; web process peak RSS %ld MiB; whole text shown: %s\n",
        mib, f.value("shown", 0.0), f.value("frozen", 0.0), f.value("longest", 0.0), peak / 1024,
        f.value("end", false) ? "yes" : "NO");
    std::printf("    %s\n", collections(*chat.app).c_str());
    std::fflush(stdout);
    chat.app->CloseInput();
    chat.app->Wait();
  }
  return 0;
}

int chatParts(const std::string& display, int turns, const std::vector<int>& answers) {
  if (turns <= 0 && answers.empty()) return 0;
  Fakes fakes;
  if (!fakes.Ok()) {
    std::cerr << "desktop_bench: pelmora-fakes did not start\n";
    return 1;
  }
  std::printf("load average %s\n", loadAverage().c_str());
  if (turns > 0 && (chatTurns(display, fakes, turns, true) != 0 || chatTurns(display, fakes, turns, false) != 0))
    return 1;
  if (!answers.empty() && longAnswers(display, fakes, answers) != 0) return 1;
  std::printf("load average %s\n", loadAverage().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  int turns = 200;
  std::vector<int> answers = {8, 32};
  std::string only;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--turns" && i + 1 < argc) {
      turns = std::atoi(argv[++i]);
    } else if (a == "--answers" && i + 1 < argc) {
      answers.clear();
      std::istringstream list(argv[++i]);
      for (std::string m; std::getline(list, m, ',');)
        if (std::atoi(m.c_str()) > 0) answers.push_back(std::atoi(m.c_str()));
    } else if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      positional.push_back(a);
    }
  }
  int launches = !positional.empty() ? std::max(1, std::atoi(positional[0].c_str())) : 5;
  std::vector<std::string> shells(positional.begin() + std::min<size_t>(positional.size(), 1), positional.end());
  if (shells.empty()) shells.push_back(DESKTOP_BINARY);
  pelmora::desktop::harness::Xvfb x;
  if (x.Display().empty()) {
    std::cerr << "desktop_bench: Xvfb did not start\n";
    return 1;
  }
  if (only == "chat") return chatParts(x.Display(), turns, answers);
  struct Subject {
    std::string name;
    std::string binary;
    std::vector<double> ms;
    std::vector<long> rss, pss;
    std::map<std::string, std::vector<long>> rssOf, pssOf;  // by process name
    int processes = 0;
  };
  // The shells, then the floor (the last).
  std::vector<Subject> subjects(shells.size() + 1);
  for (size_t i = 0; i < shells.size(); i++) {
    subjects[i].name = shells.size() == 1 ? "shell (real page)" : "shell " + std::to_string(i + 1) + " (real page)";
    subjects[i].binary = shells[i];
  }
  subjects.back().name = "floor (static page)";
  subjects.back().binary = FLOOR_BINARY;
  const Subject& floorRun = subjects.back();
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
  for (size_t i = 0; i + 1 < subjects.size() && shells.size() > 1; i++)
    std::printf("shell %zu: %s\n", i + 1, subjects[i].binary.c_str());
  for (auto& s : subjects) {
    std::printf(
        "%-22s spawn to painted: median %4.0f ms (min %4.0f, max %4.0f); %d processes at 5 s: RSS %ld MiB, PSS %ld MiB "
        "(medians)\n",
        s.name.c_str(), median(s.ms), *std::min_element(s.ms.begin(), s.ms.end()),
        *std::max_element(s.ms.begin(), s.ms.end()), s.processes, median(s.rss) / 1024, median(s.pss) / 1024);
    for (auto& [name, rss] : s.rssOf)
      std::printf("    %-16s RSS %4ld MiB, PSS %4ld MiB\n", name.c_str(), median(rss) / 1024,
                  median(s.pssOf[name]) / 1024);
  }
  auto met = [](bool ok) { return ok ? "met" : "NOT met"; };
  for (size_t i = 0; i + 1 < subjects.size(); i++) {
    const Subject& shell = subjects[i];
    double dms = median(shell.ms) - median(floorRun.ms);
    double rssRatio = double(median(shell.rss)) / double(median(floorRun.rss));
    double pssRatio = double(median(shell.pss)) / double(median(floorRun.pss));
    std::string who = shells.size() == 1 ? "shell" : "shell " + std::to_string(i + 1);
    std::printf("%s vs floor: %+.0f ms to painted (target within +300 ms: %s)\n", who.c_str(), dms, met(dms <= 300));
    std::printf("%*s RSS %+.0f%% (target within +15%%: %s), PSS %+.0f%% (target within +15%%: %s)\n",
                int(who.size() + 9), "", (rssRatio - 1) * 100, met(rssRatio <= 1.15), (pssRatio - 1) * 100,
                met(pssRatio <= 1.15));
  }
  std::fflush(stdout);
  if (only == "launches") return 0;
  return chatParts(x.Display(), turns, answers);
}
