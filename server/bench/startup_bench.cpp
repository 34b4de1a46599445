// Start-up benchmark of the vusk program as a client sees it: from the spawn of
// the real binary to the first reply line of thread/list over the line
// protocol, in the environment a user has (normal mode: workspace tools and the
// hosted model proxy, no replay model, no own key), and resident memory when
// idle. Each start gets its own HOME and configuration folder; "remembered"
// starts with a stored sign-in and 20 remembered folders (restored as projects),
// "10k folders" with 10,000 of them (one folder shared by those starts: a
// start writes nothing there).
// The hosted service address points at a closed loopback port, so nothing
// leaves the machine; nothing calls it at start.
//
// The cost of each step is shown beside it: a spawn of /bin/true, the program
// up to its usage text (loading, relocation and library initialisers, nothing
// built), and the load of each shared library the program maps, measured in a
// fresh child of this program. Prints figures, never asserts.
//
// "first turn" starts the program with its own key against a fake chat
// service on 127.0.0.1 and times turn 1 (turn/start written to the
// turn.completed line) beside the start to the first reply, with the
// resident memory and the libraries mapped after that turn.
//
//   startup_bench [starts] [path/to/vusk]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_chat.h"
#include "testing/proc.h"
#include "testing/process.h"

using clk = std::chrono::steady_clock;
namespace fs = std::filesystem;
using pelmora::testing::Child;
using pelmora::testing::ProcStatus;

namespace {

#ifdef VUSK_BINARY
const char* kBuiltVusk = VUSK_BINARY;
#else
const char* kBuiltVusk = "";
#endif

// A private HOME and configuration folder; with remembered=true it holds a
// stored sign-in and a folder list of that many existing folders.
struct Home {
  fs::path root;
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;
  explicit Home(bool remembered, int folders = 20) {
    char tmpl[] = "/tmp/startup_bench.XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "home");
    fs::path cfg = root / "config" / "Pelmora";
    fs::create_directories(cfg);
    if (!remembered) return;
    std::ofstream(cfg / "session.json") << R"({"refresh_token":"rt-bench","user":{"id":"user-1"}})";
    std::string list = "[";
    for (int i = 0; i < folders; ++i) {
      fs::path d = root / "work" / ("project-" + std::to_string(i));
      fs::create_directories(d);
      list += std::string(i ? "," : "") + "\n  \"" + d.string() + "\"";
    }
    std::ofstream(cfg / "folders.json") << list << "\n]";
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::map<std::string, std::string> env() const {
    return {{"PELMORA_REPLAY", ""},
            {"DEEPSEEK_API_KEY", ""},
            {"HOME", (root / "home").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"PELMORA_API", "http://127.0.0.1:9"}};
  }
};

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string summary(const std::vector<double>& t) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%zu runs, median %.2f ms, p99 %.2f ms, min %.2f ms, max %.2f ms", t.size(),
                percentile(t, 0.5), percentile(t, 0.99), *std::min_element(t.begin(), t.end()),
                *std::max_element(t.begin(), t.end()));
  return buf;
}

// Milliseconds from the spawn of path to its exit, or -1 when it could not run.
double spawnToExit(const std::string& path, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env) {
  auto t0 = clk::now();
  Child c(path, args, env);
  c.CloseStdin();
  int status = c.Wait(std::chrono::seconds(20));
  double took = ms(clk::now() - t0);
  return status < 0 ? -1 : took;
}

std::vector<double> repeat(int n, const std::function<double()>& once) {
  std::vector<double> v;
  once();  // warm the page cache
  for (int i = 0; i < n; ++i) {
    double t = once();
    if (t >= 0) v.push_back(t);
  }
  return v;
}

// The shared libraries a running program has mapped, in first-mapped order.
std::vector<std::string> mappedLibraries(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> libs;
  std::string line;
  while (std::getline(f, line)) {
    size_t k = line.find('/');
    if (k == std::string::npos) continue;
    std::string path = line.substr(k);
    if (path.find(".so") == std::string::npos) continue;
    if (std::find(libs.begin(), libs.end(), path) == libs.end()) libs.push_back(path);
  }
  return libs;
}

// What each step of a start costs: process creation, loading the program with
// its libraries and their initialisers (the usage text path builds nothing),
// and each mapped library loaded on its own (with the libraries it needs) into
// /bin/true, against /bin/true alone.
void stepCosts(const std::string& vusk, int n) {
  Home home(false);
  auto env = home.env();
  auto base = repeat(n, [&] { return spawnToExit("/bin/true", {}, env); });
  auto usage = repeat(n, [&] { return spawnToExit(vusk, {}, env); });
  if (base.empty() || usage.empty()) {
    std::printf("steps: could not spawn\n");
    return;
  }
  double b = percentile(base, 0.5);
  std::printf("step  spawn of /bin/true:                  %s\n", summary(base).c_str());
  std::printf("step  vusk to its usage text (load only):  %s (+%.2f ms over /bin/true)\n", summary(usage).c_str(),
              percentile(usage, 0.5) - b);

  Child c(vusk, {"app-server"}, env);
  c.Write("{\"id\":1,\"method\":\"thread/list\"}\n");
  if (!c.ReadLine(std::chrono::seconds(20))) return;
  auto libs = mappedLibraries(c.pid());
  c.CloseStdin();
  c.Wait();
  std::printf("libraries mapped by vusk at its first reply: %zu\n", libs.size());
  for (const auto& lib : libs) {
    if (lib.find("/ld-linux") != std::string::npos || lib.find("/libc.so") != std::string::npos) continue;
    auto with = env;
    with["LD_PRELOAD"] = lib;
    auto t = repeat(n, [&] { return spawnToExit("/bin/true", {}, with); });
    if (t.empty()) continue;
    std::printf("lib   %-58s +%.2f ms median, p99 +%.2f ms\n", lib.c_str(), percentile(t, 0.5) - b,
                percentile(t, 0.99) - b);
  }
}

// Starts vusk app-server, sends thread/list at once and waits for its reply.
// Returns the milliseconds from the start to the reply, or -1 on failure.
double firstReply(const std::string& vusk, const Home& home) {
  auto t0 = clk::now();
  Child c(vusk, {"app-server"}, home.env());
  c.Write("{\"id\":1,\"method\":\"thread/list\"}\n");
  auto line = c.ReadLine(std::chrono::seconds(20));
  double took = ms(clk::now() - t0);
  c.CloseStdin();
  int status = c.Wait();
  if (!line || line->find("\"result\"") == std::string::npos || status != 0) {
    std::fprintf(stderr, "start failed (exit %d): %s\n%s", status, line ? line->c_str() : "(no reply)",
                 c.Stderr().c_str());
    return -1;
  }
  return took;
}

void starts(const std::string& vusk, const char* name, bool remembered, int n, int folders = 20) {
  std::vector<double> times;
  // Home owns its folder (removed with it): never copied.
  std::optional<Home> shared;
  if (folders > 20) shared.emplace(remembered, folders);
  for (int i = 0; i <= n; ++i) {  // the first start warms the page cache
    std::optional<Home> own;
    if (!shared) own.emplace(remembered, folders);
    double t = firstReply(vusk, shared ? *shared : *own);
    if (t >= 0 && i > 0) times.push_back(t);
  }
  if (times.empty()) {
    std::printf("%-11s start -> first thread/list reply: no successful start\n", name);
    return;
  }
  std::printf("%-11s spawn -> first thread/list reply line: %s\n", name, summary(times).c_str());
}

// Resident memory of an idle server: after the first reply, after start-up
// has settled, and after one turn has ended.
void idleMemory(const std::string& vusk, const char* name, bool remembered) {
  Home home(remembered);
  Child c(vusk, {"app-server"}, home.env());
  c.Write("{\"id\":1,\"method\":\"thread/list\"}\n");
  if (!c.ReadLine(std::chrono::seconds(20))) {
    std::printf("%-10s idle memory: no reply\n", name);
    return;
  }
  long first = ProcStatus(c.pid(), "VmRSS");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long settled = ProcStatus(c.pid(), "VmRSS");
  long threads = ProcStatus(c.pid(), "Threads");

  // One turn (the model proxy is unreachable, so it fails at its first call),
  // followed to its end, then idle again.
  c.Write("{\"id\":2,\"method\":\"thread/start\"}\n");
  auto th = c.ReadLine();
  std::string id;
  if (th) {
    size_t k = th->find("\"id\":\"");
    if (k != std::string::npos) id = th->substr(k + 6, th->find('"', k + 6) - (k + 6));
  }
  long afterTurn = -1;
  if (!id.empty()) {
    c.Write("{\"id\":3,\"method\":\"turn/start\",\"params\":{\"id\":\"" + id + "\",\"text\":\"hello\"}}\n");
    auto turn = c.ReadLine();
    std::string tid;
    if (turn) {
      size_t k = turn->find("\"id\":\"");
      if (k != std::string::npos) tid = turn->substr(k + 6, turn->find('"', k + 6) - (k + 6));
    }
    c.Write("{\"id\":4,\"method\":\"turn/subscribe\",\"params\":{\"turn_id\":\"" + tid + "\",\"since\":0}}\n");
    for (;;) {
      auto line = c.ReadLine(std::chrono::seconds(30));
      if (!line || line->find("\"turn.completed\"") != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    afterTurn = ProcStatus(c.pid(), "VmRSS");
  }
  long peak = ProcStatus(c.pid(), "VmHWM");
  c.CloseStdin();
  c.Wait();
  std::printf(
      "%-10s idle memory: VmRSS %ld KB at first reply, %ld KB settled (%ld threads), %ld KB after one "
      "turn; VmHWM %ld KB\n",
      name, first, settled, threads, afterTurn, peak);
}

// The value of "key":"..." in a reply line ("" when absent).
std::string member(const std::string& line, const std::string& key) {
  std::string pat = "\"" + key + "\":\"";
  size_t k = line.find(pat);
  if (k == std::string::npos) return "";
  k += pat.size();
  return line.substr(k, line.find('"', k) - k);
}

// Reads lines until one contains needle; false at the end or after 20 s.
bool readUntil(Child& c, const std::string& needle, std::string* got = nullptr) {
  for (;;) {
    auto line = c.ReadLine(std::chrono::seconds(20));
    if (!line) return false;
    if (line->find(needle) != std::string::npos) {
      if (got) *got = *line;
      return true;
    }
  }
}

// Start to first reply and turn 1 against the fake chat service, n starts.
void firstTurn(const std::string& vusk, int n) {
  pelmora::testing::FakeChat chat;
  chat.SetDefaultStream(pelmora::testing::ChatScript().Text("Hello there").Usage(1000, 20));
  chat.SetDefaultCompletion("A title");
  std::vector<double> replies, turns, rss;
  size_t libs = 0;
  bool curl = false;
  for (int i = 0; i <= n; ++i) {  // the first run warms the page cache
    Home home(false);
    auto env = home.env();
    env["DEEPSEEK_API_KEY"] = "bench-key";
    env["DEEPSEEK_BASE_URL"] = chat.URL();
    auto t0 = clk::now();
    Child c(vusk, {"app-server"}, env);
    c.Write("{\"id\":1,\"method\":\"thread/list\"}\n");
    if (!c.ReadLine(std::chrono::seconds(20))) break;
    double reply = ms(clk::now() - t0);
    c.Write("{\"id\":2,\"method\":\"thread/start\"}\n");
    std::string line;
    if (!readUntil(c, "\"id\":2", &line)) break;
    std::string thread = member(line, "id");
    auto t1 = clk::now();
    c.Write("{\"id\":3,\"method\":\"turn/start\",\"params\":{\"id\":\"" + thread + "\",\"text\":\"hello\"}}\n");
    if (!readUntil(c, "\"id\":3", &line)) break;
    std::string turn = member(line, "id");
    c.Write("{\"id\":4,\"method\":\"turn/subscribe\",\"params\":{\"turn_id\":\"" + turn + "\",\"since\":0}}\n");
    if (!readUntil(c, "\"turn.completed\"", &line)) break;
    double took = ms(clk::now() - t1);
    bool completed = line.find("\"completed\"", line.find("\"status\"")) != std::string::npos;
    long kb = ProcStatus(c.pid(), "VmRSS");
    auto mapped = mappedLibraries(c.pid());
    c.CloseStdin();
    c.Wait();
    if (!completed) {
      std::printf("first turn: turn 1 did not complete: %s\n", line.c_str());
      return;
    }
    if (i == 0) continue;
    replies.push_back(reply);
    turns.push_back(took);
    rss.push_back(static_cast<double>(kb));
    libs = mapped.size();
    curl = curl || std::any_of(mapped.begin(), mapped.end(),
                               [](const std::string& l) { return l.find("libcurl") != std::string::npos; });
  }
  if (turns.empty()) {
    std::printf("first turn: no successful run\n");
    return;
  }
  std::printf("first turn spawn -> first thread/list reply line: %s\n", summary(replies).c_str());
  std::printf("first turn turn 1 (turn/start -> turn.completed, fake chat on 127.0.0.1): %s\n", summary(turns).c_str());
  std::printf("first turn VmRSS after turn 1: median %.0f KB, max %.0f KB; %zu libraries mapped (libcurl %s)\n",
              percentile(rss, 0.5), *std::max_element(rss.begin(), rss.end()), libs, curl ? "mapped" : "not mapped");
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::string vusk = pelmora::testing::FindVusk(argc > 2 ? argv[2] : nullptr, kBuiltVusk);
  if (!fs::exists(vusk)) {
    std::fprintf(stderr, "vusk not found at %s\n", vusk.c_str());
    return 1;
  }
  std::printf("vusk: %s (normal mode, hosted model proxy, no own key)\n", vusk.c_str());
  starts(vusk, "empty", false, n);
  starts(vusk, "remembered", true, n);
  starts(vusk, "10k folders", true, n, 10000);
  idleMemory(vusk, "empty", false);
  idleMemory(vusk, "remembered", true);
  firstTurn(vusk, std::max(5, n / 2));
  stepCosts(vusk, std::max(5, n / 2));
  return 0;
}
