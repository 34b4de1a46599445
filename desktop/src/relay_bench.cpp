// Server output lines through the real shell into its page: a stand-in
// server beside a copy of the shell's test build answers each request with
// one line of the asked length, and the page reports when the line has
// reached its `agent` listener. Per line length:
//   - time from the page's send to the line in the page (median of the runs);
//   - peak resident memory (VmHWM, reset before each line) of the shell and
//     of the web process.
//
//   relay_bench [sizes...] [--shell PATH] [--runs N]
//     sizes in bytes with an optional K or M suffix, and xN for a burst of N
//     such lines written in one go, timed to the last (default 1K 1Kx10000
//     4M 64M 200M)
//
// The program is its own stand-in server: started as "vusk" it answers
// each input line "<id> <length> <count>" with <count> lines
// {"id":<id>,"pad":"..."} of exactly <length> bytes, their text a mix of
// plain letters, escaped quotes and backslashes; the last line of a burst
// has the id, the others id 0.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "window_harness.h"

using namespace std::chrono;

namespace {

namespace testing = pelmora::testing;
using pelmora::base::Json;
using pelmora::desktop::harness::Desktop;
using pelmora::desktop::harness::Xvfb;

// The line {"id":<id>,"pad":"..."} of exactly n bytes (or the shortest one).
std::string makeLine(long id, size_t n) {
  std::string head = "{\"id\":" + std::to_string(id) + ",\"pad\":\"";
  std::string line = head;
  line.reserve(std::max(n, head.size() + 2));
  static const char unit[] = "let s = \\\"x\\\\y\\\"; ";  // 20 bytes of JSON string text
  while (line.size() + 2 < n) {
    size_t left = n - 2 - line.size();
    if (left >= sizeof unit - 1)
      line.append(unit, sizeof unit - 1);
    else
      line.append(left, 'a');
  }
  line += "\"}";
  return line;
}

int fakeServer() {
  std::string req;
  while (std::getline(std::cin, req)) {
    std::istringstream in(req);
    long id = 0;
    size_t n = 0, count = 1;
    if (!(in >> id >> n)) continue;
    in >> count;
    std::string line;
    for (size_t i = 1; i < count; i++) line += makeLine(0, n) + '\n';
    line += makeLine(id, n) + '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t w = ::write(1, p, left);
      if (w <= 0) return 1;
      p += w, left -= static_cast<size_t>(w);
    }
  }
  return 0;
}

long kib(pid_t pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
  return -1;
}

// Resets the peak resident size the kernel keeps for pid.
void resetPeak(pid_t pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
}

// The web view's content process among the shell's children.
pid_t webProcess(pid_t shell) {
  std::string all;
  std::string self = std::to_string(shell);
  if (FILE* p = ::popen(("cat /proc/" + self + "/task/*/children 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    ::pclose(p);
  }
  std::istringstream in(all);
  pid_t pid;
  while (in >> pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("WebKitWebProces", 0) == 0) return pid;
  }
  return -1;
}

struct Lines {
  size_t size = 0, count = 1;
};

Lines parseLines(const std::string& s) {
  Lines l;
  size_t end = 0;
  l.size = std::stoul(s, &end);
  if (end < s.size() && (s[end] == 'K' || s[end] == 'k')) l.size <<= 10, end++;
  if (end < s.size() && (s[end] == 'M' || s[end] == 'm')) l.size <<= 20, end++;
  if (end < s.size() && s[end] == 'x') l.count = std::max<size_t>(1, std::stoul(s.substr(end + 1)));
  return l;
}

std::string human(size_t n) {
  if (n >= (size_t(1) << 20)) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " B";
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  if (self.size() >= 5 && self.compare(self.size() - 5, 5, "/vusk") == 0) return fakeServer();

  std::vector<Lines> sizes;
  std::string shell = DESKTOP_TEST_BINARY;
  int runs = 3;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--shell" && i + 1 < argc)
      shell = argv[++i];
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else
      sizes.push_back(parseLines(a));
  }
  if (sizes.empty())
    for (const char* s : {"1K", "1Kx10000", "4M", "64M", "200M"}) sizes.push_back(parseLines(s));

  Xvfb x;
  if (x.Display().empty()) {
    std::cerr << "relay_bench: Xvfb did not start\n";
    return 1;
  }
  testing::TempDir dir("pelmora-relay-bench");
  std::string copy = dir.path + "/pelmora-desktop-test";
  if (std::system(("cp '" + shell + "' '" + copy + "'").c_str()) != 0) return 1;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return 1;
  if (::symlink(std::string(exe, static_cast<size_t>(n)).c_str(), (dir.path + "/vusk").c_str()) != 0) return 1;

  Desktop d(copy, x.Display());
  if (!d.WaitEvent("shown")) {
    std::cerr << "relay_bench: the window never showed\n" << d.Stderr();
    return 1;
  }
  pid_t web = webProcess(d.Pid());
  std::printf("relay_bench: %s, %d runs per length (median), peaks reset before each line\n", shell.c_str(), runs);
  std::printf("%-14s %12s %12s %16s %16s\n", "lines", "to page ms", "(min)", "shell peak MiB", "web peak MiB");
  long id = 0;
  for (auto [size, count] : sizes) {
    std::vector<double> ms;
    long shellPeak = 0, webPeak = 0;
    for (int r = 0; r < runs; r++) {
      id++;
      d.Eval("window.received = []; return 1;");
      // Let the collector take what earlier lines left behind before the peaks are reset.
      d.Eval("await new Promise(r => setTimeout(r, 200)); return 1;");
      resetPeak(d.Pid());
      if (web > 0) resetPeak(web);
      std::string head = "{\"id\":" + std::to_string(id) + ",";
      Json got = d.Eval("const head = " + Json(head).dump() +
                            ";\n"
                            "let un;\n"
                            "const arrived = new Promise(r => { un = window.pelmoraDesktop.listen('agent', l => {\n"
                            "  if (l.startsWith(head)) r([performance.now(), l.length]); }); });\n"
                            "const t0 = performance.now();\n"
                            "await window.pelmoraDesktop.invoke('agent_send', {line: " +
                            Json(std::to_string(id) + " " + std::to_string(size) + " " + std::to_string(count)).dump() +
                            "});\n"
                            "const [t1, length] = await arrived;\n"
                            "un();\n"
                            "return {ms: t1 - t0, length};",
                        minutes(10));
      if (!got.is_object() || !got.contains("ms")) {
        std::cerr << "relay_bench: no line of " << size << " bytes: " << got.dump() << "\n" << d.Stderr();
        return 1;
      }
      if (got["length"].get<size_t>() != makeLine(id, size).size()) {
        std::cerr << "relay_bench: a line of " << got["length"] << " characters for " << size << " bytes\n";
        return 1;
      }
      ms.push_back(got["ms"].get<double>());
      shellPeak = std::max(shellPeak, kib(d.Pid(), "VmHWM:"));
      if (web > 0) webPeak = std::max(webPeak, kib(web, "VmHWM:"));
    }
    std::sort(ms.begin(), ms.end());
    std::string name = human(size) + (count > 1 ? " x" + std::to_string(count) : "");
    std::printf("%-14s %12.1f %12.1f %16.1f %16.1f\n", name.c_str(), ms[ms.size() / 2], ms.front(), shellPeak / 1024.0,
                webPeak / 1024.0);
    std::fflush(stdout);
  }
  d.CloseInput();
  d.Wait();
  return 0;
}
