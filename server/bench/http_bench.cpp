// HTTP mode benchmark of the vusk program against a loopback chat service:
//   - latency from a model chunk leaving the chat service to its item.delta
//     frame arriving on an event stream (median, p99);
//   - events per second delivered to 1, 10 and 100 concurrent followers of one
//     finished turn (replayed from since 0);
//   - requests per second of GET /v1/threads over 64 keep-alive connections;
//   - resident memory with 100 event streams open on a running turn;
//   - fan-out: response heads for 1,000 followers joining a turn that logs
//     200 events/s, their frame lag, and the lag of 5,000 followers at 50/s;
//   - resident memory with 20 followers that never read a finished turn of
//     50 deltas of 1 MB.
//   - hostile and bursty clients (--hostile, for each program given, one
//     after the other figure by figure): peak memory while a chunked request
//     sends 50 MB of chunk extension; turns answered while 100 bodies
//     trickle; memory and threads after 18 bursts of 5,000 concurrent
//     requests and 30 s idle, and after 8,000 idle connections closed;
//     memory and threads as 2,000 followers join and leave a running turn
//     five times.
//   - the cost of serving (--serving, for each program given, alternating,
//     twice): the round trip of one keep-alive connection asking /healthz and
//     GET /v1/threads again and again beside a minimal Asio echo's (and its
//     CPU) in the same run, with vusk's CPU and context switches per
//     request; vusk's CPU
//     and context switches per event-stream frame while 100 followers read a
//     live turn (beyond what the same turn costs without followers).
// Prints figures, never asserts. Thousands of connections: run it in a
// network namespace of its own with a wide range of local ports, e.g.
//   unshare -rn sh -c 'ip link set lo up; echo 1024 65000 >/proc/sys/net/ipv4/ip_local_port_range; http_bench ...'
//
//   http_bench [path/to/vusk]
//   http_bench --hostile [path/to/old/vusk] path/to/vusk
//   http_bench --serving [path/to/old/vusk] path/to/vusk
//   http_bench --fanout [path/to/old/vusk] path/to/vusk   (the fan-out figures only, programs alternating, twice)
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "base/json.h"
#include "base/log.h"
#include "testing/dial.h"
#include "testing/fake_chat.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/proc.h"
#include "testing/process.h"

using clk = std::chrono::steady_clock;
namespace fs = std::filesystem;
using pelmora::base::Json;
using pelmora::testing::Child;
using pelmora::testing::ProcStatus;

namespace {

#ifdef VUSK_BINARY
const char* kBuiltVusk = VUSK_BINARY;
#else
const char* kBuiltVusk = "";
#endif

int connectTo(int port) { return pelmora::testing::DialLoopback(port, {.nodelay = true}); }

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Sends req on a keep-alive connection and reads its one reply (the head, then
// Content-Length bytes); buf keeps what came after it. False when the
// connection failed or closed.
bool roundTrip(int fd, const std::string& req, std::string& buf) {
  if (!sendAll(fd, req)) return false;
  char b[65536];
  for (;;) {
    size_t h = buf.find("\r\n\r\n");
    if (h != std::string::npos) {
      size_t cl = buf.find("Content-Length: ");
      size_t len = cl < h ? std::stoul(buf.substr(cl + 16)) : 0;
      if (buf.size() >= h + 4 + len) {
        buf.erase(0, h + 4 + len);
        return true;
      }
    }
    ssize_t k = ::recv(fd, b, sizeof b, 0);
    if (k <= 0) return false;
    buf.append(b, static_cast<size_t>(k));
  }
}

// One whole request and reply on a fresh connection (Connection: close).
std::string request(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  int fd = connectTo(port);
  if (fd < 0) return "";
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  sendAll(fd, req);
  std::string got;
  char b[65536];
  for (;;) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t at = got.find("\r\n\r\n");
  return at == std::string::npos ? "" : got.substr(at + 4);
}

Json jsonRequest(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  return pelmora::base::Parse(request(port, method, path, body)).value;
}

std::string chunkLine(const std::string& content) {
  Json delta = {{"content", content}};
  Json p = {{"id", "chatcmpl-bench"},
            {"model", "deepseek-flash"},
            {"choices", Json::array({{{"index", 0}, {"delta", delta}}})}};
  return "data: " + pelmora::base::Encode(p) + "\n\n";
}

// The loopback chat service: each streamed answer sends `pieces` chunks,
// `gap` apart, noting when each left; a held answer stalls after its first piece.
struct Chat {
  pelmora::testing::HttpServer srv;
  std::mutex mu;
  std::map<std::string, clk::time_point> sent_at;  // piece text -> time sent
  std::atomic<int> pieces{200};
  std::atomic<int> gap_ms{5};
  std::atomic<bool> hold{false};
  // Fan-out runs: each piece i is "p<i> " and its sending time (ns) lands in stamps[i].
  std::unique_ptr<std::atomic<int64_t>[]> stamps;
  std::atomic<int> stamp_count{0};
  std::atomic<size_t> big{0};  // > 0: each piece is this many bytes of one letter
  Chat() {
    srv.Handle("POST", "/chat/completions",
               [this](const pelmora::testing::ServerRequest& r, pelmora::testing::ResponseWriter& w) {
                 Json req = pelmora::base::Parse(r.body).value;
                 if (!req.value("stream", false)) {
                   Json choice = {{"index", 0},
                                  {"message", {{"role", "assistant"}, {"content", "Bench"}}},
                                  {"finish_reason", "stop"}};
                   w.Send(200, pelmora::base::Encode(
                                   Json{{"id", "c"}, {"model", "deepseek-flash"}, {"choices", Json::array({choice})}}));
                   return;
                 }
                 w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
                 if (hold) {
                   w.Write(chunkLine("held "));
                   w.Stall();
                   return;
                 }
                 int n = pieces, gap = gap_ms;
                 size_t bigSize = big;
                 auto start = clk::now();
                 for (int i = 0; i < n; ++i) {
                   std::string text =
                       bigSize ? std::string(bigSize, static_cast<char>('a' + i % 26)) : "p" + std::to_string(i) + " ";
                   std::string line = chunkLine(text);
                   auto now = clk::now();
                   if (i < stamp_count) {
                     stamps[i] = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
                   } else if (!bigSize) {
                     std::lock_guard g(mu);
                     sent_at[text] = now;
                   }
                   if (!w.Write(line)) return;
                   // Paced by the clock, so that the rate holds whatever a write costs.
                   if (gap > 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(gap) * (i + 1));
                 }
                 w.Write("data: [DONE]\n\n");
               });
  }
};

// Reads an event stream until it ends, calling onFrame(data line) per frame.
template <class F>
void follow(int port, const std::string& path, F onFrame) {
  int fd = connectTo(port);
  if (fd < 0) return;
  sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string buf;
  char b[65536];
  for (;;) {
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    buf.append(b, static_cast<size_t>(n));
    size_t at;
    while ((at = buf.find("\ndata: ")) != std::string::npos) {
      size_t end = buf.find('\n', at + 1);
      if (end == std::string::npos) break;
      onFrame(buf.substr(at + 7, end - at - 7));
      buf.erase(0, end);
    }
    if (buf.size() > 8 && buf.find("\r\n0\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void waitIdle(int port, const std::string& thread) {
  for (int i = 0; i < 3000; ++i) {
    Json t = jsonRequest(port, "GET", "/v1/threads/" + thread);
    if (!t["thread"].value("running", true)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Followers read by a few threads over epoll: the time from each request to
// its response head, and each item.delta frame's lag behind its chunk leaving
// the chat service (counted for chunks sent after the follower's head came:
// the replay of what was logged before it joined is not lag).
struct FanoutResult {
  std::vector<double> head_ms, lag_ms;
  int connected = 0, heads = 0, heads_by_3s = 0;
};

FanoutResult fanout(int port, const std::string& path, int followers, Chat& chat, std::chrono::seconds limit) {
  constexpr int kThreads = 4;
  struct Conn {
    int fd = -1;
    clk::time_point sent;
    int64_t head_ns = INT64_MAX;
    bool head = false;
    std::string buf;
  };
  FanoutResult out;
  std::mutex mu;
  auto t0 = clk::now();
  std::barrier ready(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      int ep = ::epoll_create1(0);
      std::vector<Conn> conns;
      conns.reserve(followers / kThreads + 1);
      const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      // Connected first, then every request goes out at once: each head's
      // time runs from its own request.
      for (int i = t; i < followers; i += kThreads) {
        Conn c;
        c.fd = connectTo(port);
        if (c.fd >= 0) conns.push_back(std::move(c));
      }
      ready.arrive_and_wait();
      for (auto& c : conns) {
        c.sent = clk::now();
        sendAll(c.fd, req);
      }
      for (size_t i = 0; i < conns.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
      }
      std::vector<double> headMs, lagMs;
      int open = static_cast<int>(conns.size()), mine = 0;
      char b[65536];
      epoll_event evs[256];
      auto deadline = t0 + limit;
      while (open > 0 && clk::now() < deadline) {
        int n = ::epoll_wait(ep, evs, 256, 100);
        for (int k = 0; k < n; ++k) {
          Conn& c = conns[evs[k].data.u64];
          ssize_t got = ::recv(c.fd, b, sizeof b, 0);
          auto now = clk::now();
          if (got <= 0) {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
            c.fd = -1;
            --open;
            continue;
          }
          c.buf.append(b, static_cast<size_t>(got));
          if (!c.head) {
            size_t h = c.buf.find("\r\n\r\n");
            if (h == std::string::npos) continue;
            c.head = true;
            headMs.push_back(std::chrono::duration<double, std::milli>(now - c.sent).count());
            c.buf.erase(0, h + 4);
            c.head_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
            ++mine;
          }
          int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
          size_t at = 0, done = 0;
          for (;;) {
            size_t end = c.buf.find("\n\n", at);
            if (end == std::string::npos) break;
            size_t d = c.buf.find("\"delta\":\"p", at);
            if (d != std::string::npos && d < end) {
              int piece = std::atoi(c.buf.c_str() + d + 10);
              if (piece >= 0 && piece < chat.stamp_count) {
                int64_t sent = chat.stamps[piece].load();
                if (sent > c.head_ns) lagMs.push_back(static_cast<double>(nowNs - sent) / 1e6);
              }
            }
            at = done = end + 2;
          }
          c.buf.erase(0, done);
        }
      }
      for (auto& c : conns)
        if (c.fd >= 0) ::close(c.fd);
      ::close(ep);
      std::lock_guard g(mu);
      out.connected += static_cast<int>(conns.size());
      out.heads += mine;
      for (double h : headMs) out.heads_by_3s += h <= 3000;
      out.head_ms.insert(out.head_ms.end(), headMs.begin(), headMs.end());
      out.lag_ms.insert(out.lag_ms.end(), lagMs.begin(), lagMs.end());
    });
  for (auto& t : ts) t.join();
  return out;
}

// A turn whose chat answer sends `pieces` chunks at `rate` a second, stamped.
std::string pacedTurn(int port, Chat& chat, int pieces, int rate, std::string* thread) {
  chat.stamps.reset(new std::atomic<int64_t>[pieces]);
  for (int i = 0; i < pieces; ++i) chat.stamps[i] = INT64_MAX;
  chat.stamp_count = pieces;
  chat.pieces = pieces;
  chat.gap_ms = 1000 / rate;
  *thread = jsonRequest(port, "POST", "/v1/threads", "{}")["id"];
  return jsonRequest(port, "POST", "/v1/threads/" + *thread + "/turns", "{\"text\":\"fan out\"}")["id"];
}

void fanoutFigures(int port, Chat& chat, int followers, int rate, int pieces, bool joining) {
  std::string th;
  std::string turn = pacedTurn(port, chat, pieces, rate, &th);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the turn runs: they join a live one
  FanoutResult r =
      fanout(port, "/v1/turns/" + turn + "/events", followers, chat, std::chrono::seconds(pieces / rate + 20));
  if (joining)
    std::printf(
        "fan-out %d joining at %d events/s: heads p50 %.1f ms, p99 %.1f ms, max %.1f ms; %d of %d heads within 3 s\n",
        followers, rate, pct(r.head_ms, 0.5), pct(r.head_ms, 0.99), pct(r.head_ms, 1.0), r.heads_by_3s, followers);
  std::printf("fan-out %d followers at %d events/s: frame lag p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu frames)\n",
              followers, rate, pct(r.lag_ms, 0.5), pct(r.lag_ms, 0.99), pct(r.lag_ms, 1.0), r.lag_ms.size());
  chat.stamp_count = 0;
  waitIdle(port, th);
}

// Resident memory while 20 followers never read a finished turn of 50 deltas of 1 MB.
void stalledFigures(int port, Chat& chat, pid_t pid) {
  chat.big = 1 << 20;
  chat.pieces = 50;
  chat.gap_ms = 0;
  std::string th = jsonRequest(port, "POST", "/v1/threads", "{}")["id"];
  std::string turn = jsonRequest(port, "POST", "/v1/threads/" + th + "/turns", "{\"text\":\"big\"}")["id"];
  waitIdle(port, th);
  chat.big = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long before = ProcStatus(pid, "VmRSS");
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    int fd = pelmora::testing::DialLoopback(port, {.rcvbuf = 4096});
    if (fd < 0) continue;
    sendAll(fd, "GET /v1/turns/" + turn + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    fds.push_back(fd);
  }
  long peak = before;
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    peak = std::max(peak, ProcStatus(pid, "VmRSS"));
  }
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf(
      "RSS with 20 stalled followers of 50 x 1 MB deltas: %ld kB before, peak %ld kB, %ld kB after they closed\n",
      before, peak, ProcStatus(pid, "VmRSS"));
}

// The port a starting vusk logs as bound (its own attribute, or in older
// builds the address's port); 0 when it says none within 10 s.
int boundPort(const fs::path& log) {
  std::regex re("listening\"? addr=\"?[^ \"]*:([0-9]+)\"?( port=\"?([0-9]+))?");
  for (int i = 0; i < 2000; ++i) {
    std::smatch m;
    std::string err = pelmora::testing::Slurp(log);
    if (std::regex_search(err, m, re)) return std::stoi(m[3].matched ? m[3].str() : m[1].str());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

void finishedTurnsMemory(const std::string& vusk);
int hostileFigures(const std::vector<std::string>& programs);
int servingFigures(const std::vector<std::string>& programs);
int fanoutOnly(const std::vector<std::string>& programs);

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Thousands of followers: the open-files limit as high as allowed (the server inherits it).
  if (struct rlimit lim; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (argc > 1 && std::string(argv[1]) == "--hostile") {
    std::vector<std::string> programs(argv + 2, argv + argc);
    if (programs.empty()) programs.push_back(pelmora::testing::FindVusk(nullptr, kBuiltVusk));
    return hostileFigures(programs);
  }
  if (argc > 1 && std::string(argv[1]) == "--serving") {
    std::vector<std::string> programs(argv + 2, argv + argc);
    if (programs.empty()) programs.push_back(pelmora::testing::FindVusk(nullptr, kBuiltVusk));
    return servingFigures(programs);
  }
  if (argc > 1 && std::string(argv[1]) == "--fanout") {
    std::vector<std::string> programs(argv + 2, argv + argc);
    if (programs.empty()) programs.push_back(pelmora::testing::FindVusk(nullptr, kBuiltVusk));
    return fanoutOnly(programs);
  }
  std::string vusk = pelmora::testing::FindVusk(argc > 1 ? argv[1] : nullptr, kBuiltVusk);
  Chat chat;
  char tmpl[] = "/tmp/http_bench.XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  // The request log goes to a file: a pipe nobody reads would stall the server.
  fs::path log = home / "vusk.log";
  Child child("/bin/sh", {"-c", "exec \"$0\" app-server --listen 127.0.0.1:0 2>\"$1\"", vusk, log.string()},
              {{"PELMORA_REPLAY", ""},
               {"HOME", home.string()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               {"DEEPSEEK_API_KEY", "sk-bench"},
               {"DEEPSEEK_BASE_URL", chat.srv.URL()},
               {"PELMORA_API", "http://127.0.0.1:9"},
               {"SANDBOX_URL", ""},
               {"SANDBOX_TOKEN", ""}});
  int port = boundPort(log);
  if (!port) {
    std::fprintf(stderr, "vusk did not start: %s\n", pelmora::testing::Slurp(log).c_str());
    return 1;
  }
  std::printf("vusk %s on port %d, RSS %ld kB at start\n", vusk.c_str(), port, ProcStatus(child.pid(), "VmRSS"));

  // 1. Chunk to frame latency, on a live stream.
  {
    chat.pieces = 300;
    chat.gap_ms = 5;
    std::string th = jsonRequest(port, "POST", "/v1/threads", "{}")["id"];
    std::string turn = jsonRequest(port, "POST", "/v1/threads/" + th + "/turns", "{\"text\":\"go\"}")["id"];
    std::vector<double> lat;
    follow(port, "/v1/turns/" + turn + "/events", [&](const std::string& data) {
      auto now = clk::now();
      Json e = pelmora::base::Parse(data).value;
      if (e.value("type", "") != "item.delta") return;
      std::lock_guard g(chat.mu);
      auto it = chat.sent_at.find(e.value("delta", ""));
      if (it != chat.sent_at.end()) lat.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
    });
    std::printf("chunk to SSE frame: %zu deltas, median %.0f us, p99 %.0f us\n", lat.size(), pct(lat, 0.5),
                pct(lat, 0.99));
    waitIdle(port, th);
  }

  // 2. Events per second to N followers of one finished turn.
  {
    chat.pieces = 3000;
    chat.gap_ms = 0;
    std::string th = jsonRequest(port, "POST", "/v1/threads", "{}")["id"];
    std::string turn = jsonRequest(port, "POST", "/v1/threads/" + th + "/turns", "{\"text\":\"many\"}")["id"];
    waitIdle(port, th);
    for (int n : {1, 10, 100}) {
      std::atomic<long> frames{0};
      auto t0 = clk::now();
      std::vector<std::thread> ts;
      for (int i = 0; i < n; ++i)
        ts.emplace_back([&] { follow(port, "/v1/turns/" + turn + "/events", [&](const std::string&) { ++frames; }); });
      for (auto& t : ts) t.join();
      double s = std::chrono::duration<double>(clk::now() - t0).count();
      std::printf("followers %3d: %ld events in %.3f s = %.0f events/s (RSS then %ld kB)\n", n, frames.load(), s,
                  static_cast<double>(frames.load()) / s, ProcStatus(child.pid(), "VmRSS"));
    }
  }

  // 3. GET /v1/threads over 64 keep-alive connections.
  {
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    const std::string req = "GET /v1/threads HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto t0 = clk::now();
    for (int i = 0; i < 64; ++i)
      ts.emplace_back([&] {
        int fd = connectTo(port);
        std::string buf;
        while (!stop && fd >= 0) {
          if (!roundTrip(fd, req, buf)) {
            stop = true;
            break;
          }
          ++done;
        }
        if (fd >= 0) ::close(fd);
      });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    for (auto& t : ts) t.join();
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    std::printf("GET /v1/threads, 64 keep-alive connections: %ld requests in %.2f s = %.0f requests/s\n", done.load(),
                s, static_cast<double>(done.load()) / s);
  }

  // 4. Resident memory with 100 open streams on a running turn.
  {
    chat.hold = true;
    std::string th = jsonRequest(port, "POST", "/v1/threads", "{}")["id"];
    std::string turn = jsonRequest(port, "POST", "/v1/threads/" + th + "/turns", "{\"text\":\"hold\"}")["id"];
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long before = ProcStatus(child.pid(), "VmRSS");
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
      int fd = connectTo(port);
      sendAll(fd, "GET /v1/turns/" + turn + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long with = ProcStatus(child.pid(), "VmRSS");
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = ProcStatus(child.pid(), "VmRSS");
    std::printf("RSS: %ld kB before, %ld kB with 100 open streams, %ld kB after they closed\n", before, with, after);
    chat.hold = false;
  }

  // 5. Fan-out to followers that read, and followers that never read.
  fanoutFigures(port, chat, 1000, 200, 2000, true);
  fanoutFigures(port, chat, 5000, 50, 750, true);
  stalledFigures(port, chat, child.pid());
  child.Signal(SIGTERM);
  child.Wait();
  fs::remove_all(home);
  finishedTurnsMemory(vusk);
  return 0;
}

namespace {
// 5. Memory of finished turns through the binary, on the line protocol:
//   - 25 threads of replay turns, each turn followed by a subscription, round
//     after round: resident memory per finished turn (after the first round,
//     which maps the program's code and the threads' stacks);
//   - one turn whose answer is 100 MB from a loopback chat service: resident
//     memory it leaves once it has finished.
void finishedTurnsMemory(const std::string& vusk) {
  char tmpl[] = "/tmp/http_bench_mem.XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  std::map<std::string, std::string> env = {{"HOME", home.string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"PELMORA_API", "http://127.0.0.1:9"},
                                            {"SANDBOX_URL", ""},
                                            {"SANDBOX_TOKEN", ""}};
  // One line-protocol session: requests answered in order, turn.completed counted.
  struct Session {
    Child child;
    int next = 1;
    std::set<std::string> completed;
    Session(const std::string& vusk, const std::map<std::string, std::string>& env)
        : child(vusk, {"app-server"}, env) {}
    Json call(const std::string& method, const Json& params = Json::object()) {
      int id = next++;
      child.Write(pelmora::base::Encode(Json{{"id", id}, {"method", method}, {"params", params}}) + "\n");
      for (;;) {
        auto line = child.ReadLine(std::chrono::seconds(60));
        if (!line) return nullptr;
        if (note(*line) == id) return pelmora::base::Parse(*line).value;
      }
    }
    // The id of a reply line; 0 for a notification (a finished turn is noted).
    int note(const std::string& line) {
      if (line.compare(0, 9, "{\"method\"") != 0) return pelmora::base::Parse(line).value.value("id", 0);
      if (line.find("\"type\":\"turn.completed\"") != std::string::npos) {
        Json e = pelmora::base::Parse(line).value["params"];
        completed.insert(e.value("turn_id", ""));
      }
      return 0;
    }
    bool waitCompleted(const std::vector<std::string>& turns) {
      auto done = [&] {
        for (const auto& t : turns)
          if (!completed.count(t)) return false;
        return true;
      };
      while (!done()) {
        auto line = child.ReadLine(std::chrono::seconds(60));
        if (!line) return false;
        note(*line);
      }
      return true;
    }
  };

  {
    auto e = env;
    e["PELMORA_REPLAY"] = "1";
    Session s(vusk, e);
    const int threads = 25, rounds = 12;
    std::vector<std::string> ids;
    for (int i = 0; i < threads; ++i) ids.push_back(s.call("thread/start")["result"].value("id", ""));
    long start = ProcStatus(s.child.pid(), "VmRSS"), first = 0;
    auto t0 = clk::now();
    for (int r = 0; r < rounds; ++r) {
      std::vector<std::string> turns;
      for (const auto& th : ids) {
        std::string turn = s.call("turn/start", {{"id", th}, {"text", "hello"}})["result"].value("id", "");
        s.call("turn/subscribe", {{"turn_id", turn}, {"since", 0}});
        turns.push_back(turn);
      }
      if (!s.waitCompleted(turns)) {
        std::printf("finished turns: round %d did not finish\n", r);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the turns' last tasks end
      if (r == 0) first = ProcStatus(s.child.pid(), "VmRSS");
    }
    long end = ProcStatus(s.child.pid(), "VmRSS");
    int later = threads * (rounds - 1);
    std::printf(
        "RSS per finished turn through the binary: %.1f kB (%d replay turns on %d threads, each followed by a "
        "subscription; RSS %ld kB at start, %ld kB after the first round, %ld kB after %d turns, %.1f s)\n",
        static_cast<double>(end - first) / later, threads * rounds, threads, start, first, end, threads * rounds,
        std::chrono::duration<double>(clk::now() - t0).count());
    s.child.CloseStdin();
    s.child.Wait();
  }

  {
    pelmora::testing::FakeChat chat;
    chat.SetDefaultCompletion("A title");
    const std::string piece = std::string((1u << 20) - 1, 'x') + "\n";
    pelmora::testing::ChatScript script;
    for (int i = 0; i < 100; ++i) script.Text(piece);
    script.Usage(1000, 20);
    chat.Push(std::move(script));
    auto e = env;
    e["PELMORA_REPLAY"] = "";
    e["DEEPSEEK_API_KEY"] = "sk-bench";
    e["DEEPSEEK_BASE_URL"] = chat.URL();
    e["PELMORA_TEST_ANSWER_CAP"] = std::to_string(size_t{1} << 30);  // past the cap of one answer
    Session s(vusk, e);
    std::string th = s.call("thread/start")["result"].value("id", "");
    long before = ProcStatus(s.child.pid(), "VmRSS"), peak = before;
    auto t0 = clk::now();
    std::string turn = s.call("turn/start", {{"id", th}, {"text", "big"}})["result"].value("id", "");
    for (;;) {
      peak = std::max(peak, ProcStatus(s.child.pid(), "VmRSS"));
      Json list = s.call("thread/list")["result"]["threads"];
      if (list.empty() || !list[0].value("running", true)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double took = std::chrono::duration<double>(clk::now() - t0).count();
    std::vector<long> after;
    for (int i = 1; i <= 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      long now = ProcStatus(s.child.pid(), "VmRSS");
      peak = std::max(peak, now);
      if (i == 10 || i == 50) after.push_back(now);
    }
    std::printf(
        "large answer (100 MB, one turn, %.1f s): RSS %ld kB before, peak %ld kB, %ld kB 1 s after it finished "
        "(+%ld kB), %ld kB 5 s after (+%ld kB)\n",
        took, before, peak, after[0], after[0] - before, after[1], after[1] - before);
    s.child.CloseStdin();
    s.child.Wait();
  }
  fs::remove_all(home);
}
}  // namespace

namespace {
// A vusk in HTTP mode on an ephemeral loopback port, its log in a file.
struct Served {
  fs::path home;
  std::unique_ptr<Child> child;
  int port = 0;
  Served(const std::string& vusk, std::map<std::string, std::string> env) {
    char tmpl[] = "/tmp/http_bench_h.XXXXXX";
    home = ::mkdtemp(tmpl);
    fs::path log = home / "vusk.log";
    std::map<std::string, std::string> e = {{"PELMORA_REPLAY", "1"},
                                            {"HOME", home.string()},
                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                            {"PELMORA_API", "http://127.0.0.1:9"},
                                            {"PELMORA_HTTP_TOKEN", ""},
                                            {"SANDBOX_URL", ""},
                                            {"SANDBOX_TOKEN", ""}};
    for (auto& [k, v] : env) e[k] = v;
    child = std::make_unique<Child>(
        "/bin/sh",
        std::vector<std::string>{"-c", "exec \"$0\" app-server --listen 127.0.0.1:0 2>\"$1\"", vusk, log.string()}, e);
    port = boundPort(log);
  }
  ~Served() {
    child->Signal(SIGTERM);
    child->Wait();
    fs::remove_all(home);
  }
  long rss() const { return ProcStatus(child->pid(), "VmRSS"); }
  long hwm() const { return ProcStatus(child->pid(), "VmHWM"); }
  long threads() const { return ProcStatus(child->pid(), "Threads"); }
};

int statusOf(const std::string& reply) {
  return reply.starts_with("HTTP/1.") && reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// n connections each send req at once; waits for every reply's first bytes (or `until` in it), returns the fds.
std::vector<int> burst(int port, int n, const std::string& req, const std::string& until) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i)
    if (int fd = connectTo(port); fd >= 0) fds.push_back(fd);
  for (int fd : fds) sendAll(fd, req);
  char b[4096];
  for (int fd : fds) {
    std::string got;
    while (got.find(until) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      ssize_t k = ::recv(fd, b, sizeof b, 0);
      if (k <= 0) break;
      got.append(b, static_cast<size_t>(k));
    }
  }
  return fds;
}

void closeAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Peak memory while one chunked request sends 50 MB of chunk extension (until the server answers).
void chunkExtension(const std::string& vusk) {
  Served s(vusk, {});
  long before = s.hwm();
  int fd = connectTo(s.port);
  sendAll(fd, "POST /v1/threads HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n2;e=");
  const std::string block(65536, 'a');
  size_t sent = 0;
  while (sent < (50u << 20)) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR))) break;
    ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0 && errno != EAGAIN) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string reply;
  char b[4096];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) > 0)
    if (ssize_t n = ::recv(fd, b, sizeof b, 0); n > 0) reply.assign(b, static_cast<size_t>(n));
  long peak = s.hwm();
  ::close(fd);
  std::printf("  chunk extension: %.1f MB sent before the answer (status %d), peak RSS %ld kB -> %ld kB (+%ld kB)\n",
              static_cast<double>(sent) / 1e6, statusOf(reply), before, peak, peak - before);
}

// Turns answered 201 out of 10 while 100 connections trickle 1 MiB turn bodies a byte a second.
void tricklingBodies(const std::string& vusk) {
  Served s(vusk, {});
  std::string th = jsonRequest(s.port, "POST", "/v1/threads", "{}")["id"];
  std::vector<std::string> others;
  for (int i = 0; i < 10; ++i) others.push_back(jsonRequest(s.port, "POST", "/v1/threads", "{}")["id"]);
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = connectTo(s.port);
    sendAll(fd, "POST /v1/threads/" + th +
                    "/turns HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
                    "1048576\r\n\r\n{");
    fds.push_back(fd);
  }
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string& other = others[static_cast<size_t>(i)];
    int fd = connectTo(s.port);
    std::string body = "{\"text\":\"hello\"}";
    sendAll(fd, "POST /v1/threads/" + other + "/turns HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    char b[64];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n > 12 && statusOf(std::string(b, static_cast<size_t>(n))) == 201) ++answered;
    ::close(fd);
    for (int t : fds) ::send(t, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  closeAll(fds);
  std::printf("  100 trickling bodies: %d of 10 turns answered 201\n", answered);
}

// Memory and threads after 18 bursts of 5,000 concurrent /healthz and 30 s
// idle; then 8,000 idle connections, and 30 s after they closed.
void bursts(const std::string& vusk) {
  Served s(vusk, {});
  request(s.port, "GET", "/healthz");
  long rss0 = s.rss(), th0 = s.threads(), most = th0;
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 18; ++i) {
    auto fds = burst(s.port, 5000, req, "\r\n\r\nok");
    most = std::max(most, s.threads());
    closeAll(fds);
  }
  long rss1 = s.rss(), th1 = s.threads();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  long rss2 = s.rss(), th2 = s.threads();
  std::printf(
      "  18 bursts of 5,000 /healthz: RSS %ld kB at start, %ld kB after, %ld kB 30 s later; threads %ld, at most %ld, "
      "%ld after, %ld 30 s later\n",
      rss0, rss1, rss2, th0, most, th1, th2);
  auto idle = burst(s.port, 8000, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "\r\n\r\nok");
  long with = s.rss();
  closeAll(idle);
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::printf(
      "  8,000 idle keep-alive connections: RSS %ld kB before, %ld kB with them, %ld kB 30 s after they closed\n", rss2,
      with, s.rss());
}

// 2,000 followers join a running turn and leave, five times; then 30 s idle.
void followerWaves(const std::string& vusk) {
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  chat.Push(pelmora::testing::ChatScript().Text("thinking").Stall());
  Served s(vusk, {{"PELMORA_REPLAY", ""}, {"DEEPSEEK_API_KEY", "sk-bench"}, {"DEEPSEEK_BASE_URL", chat.URL()}});
  std::string th = jsonRequest(s.port, "POST", "/v1/threads", "{}")["id"];
  std::string turn = jsonRequest(s.port, "POST", "/v1/threads/" + th + "/turns", "{\"text\":\"hold\"}")["id"];
  chat.WaitRequests(1, std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss0 = s.rss(), th0 = s.threads();
  std::string line = "  2,000 followers joining and leaving a running turn: RSS " + std::to_string(rss0) +
                     " kB, threads " + std::to_string(th0) + " at start; after each wave:";
  const std::string req = "GET /v1/turns/" + turn + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int w = 0; w < 5; ++w) {
    auto fds = burst(s.port, 2000, req, "event: ");
    long with = s.rss();
    closeAll(fds);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    line += " " + std::to_string(with) + "/" + std::to_string(s.rss()) + " kB " + std::to_string(s.threads());
  }
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::printf("%s (with/after kB, threads); 30 s later RSS %ld kB, threads %ld\n", line.c_str(), s.rss(), s.threads());
  chat.Release();
}

int hostileFigures(const std::vector<std::string>& programs) {
  std::vector<std::pair<const char*, void (*)(const std::string&)>> figures = {{"chunk extension", chunkExtension},
                                                                               {"trickling bodies", tricklingBodies},
                                                                               {"bursts", bursts},
                                                                               {"follower waves", followerWaves}};
  for (auto& [name, fn] : figures)
    for (const auto& p : programs) {
      std::printf("%s, %s:\n", name, p.c_str());
      fn(p);
    }
  return 0;
}
}  // namespace

namespace {
// ---- the cost of serving ----

// Context switches of every thread of pid so far (voluntary and not).
long contextSwitches(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string st = pelmora::testing::Slurp((t.path() / "status").string());
    for (const char* f : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
      if (size_t at = st.find(f); at != std::string::npos) n += std::atol(st.c_str() + at + std::strlen(f));
  }
  return n;
}

// The floor: a minimal Asio server on one thread that answers every request
// head on a keep-alive connection with the same short reply.
struct EchoFloor {
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  std::thread t;
  struct Conn : std::enable_shared_from_this<Conn> {
    boost::asio::ip::tcp::socket s;
    std::string in;
    char b[4096];
    explicit Conn(boost::asio::ip::tcp::socket s) : s(std::move(s)) {}
    void read() {
      s.async_read_some(boost::asio::buffer(b), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        if (ec) return;
        self->in.append(self->b, n);
        self->answer();
      });
    }
    void answer() {
      size_t at = in.find("\r\n\r\n");
      if (at == std::string::npos) return read();
      in.erase(0, at + 4);
      static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nok\n";
      boost::asio::async_write(s, boost::asio::buffer(reply),
                               [self = shared_from_this()](boost::system::error_code ec, size_t) {
                                 if (!ec) self->answer();
                               });
    }
  };
  EchoFloor() {
    accept();
    t = std::thread([this] { ioc.run(); });
  }
  ~EchoFloor() {
    ioc.stop();
    t.join();
  }
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      s.set_option(boost::asio::ip::tcp::no_delay(true));
      std::make_shared<Conn>(std::move(s))->read();
      accept();
    });
  }
  int port() const { return acceptor.local_endpoint().port(); }
};

// Threads moved onto one CPU for as long as it lives, then given back their
// own CPUs: the client and the server then take turns on one core, so that a
// round trip costs what the two do and not how long an idle core takes to
// wake (on a virtual machine that alone swings a round trip from 5 to 80 us,
// and differently for a thread of this process than for another program).
class OneCPU {
 public:
  // The client (the calling thread), with every thread of pid or the one thread th.
  OneCPU(pid_t pid, std::thread* th) {
    cpu_set_t own;
    CPU_ZERO(&own);
    if (::sched_getaffinity(0, sizeof own, &own) != 0) return;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &own)) ++cpu;
    if (cpu == CPU_SETSIZE) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    auto pin = [&](pid_t tid) {
      cpu_set_t was;
      CPU_ZERO(&was);
      if (::sched_getaffinity(tid, sizeof was, &was) == 0 && ::sched_setaffinity(tid, sizeof one, &one) == 0)
        saved_.push_back({tid, was});
    };
    pin(0);
    if (pid) {
      std::error_code ec;
      for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        pin(static_cast<pid_t>(std::atol(t.path().filename().c_str())));
    }
    if (th) {
      cpu_set_t was;
      CPU_ZERO(&was);
      if (::pthread_getaffinity_np(th->native_handle(), sizeof was, &was) == 0 &&
          ::pthread_setaffinity_np(th->native_handle(), sizeof one, &one) == 0)
        thread_ = {th, was};
    }
  }
  ~OneCPU() {
    for (auto& [tid, was] : saved_) ::sched_setaffinity(tid, sizeof was, &was);
    if (thread_.first) ::pthread_setaffinity_np(thread_.first->native_handle(), sizeof thread_.second, &thread_.second);
  }
  OneCPU(const OneCPU&) = delete;
  OneCPU& operator=(const OneCPU&) = delete;

 private:
  std::vector<std::pair<pid_t, cpu_set_t>> saved_;
  std::pair<std::thread*, cpu_set_t> thread_{nullptr, {}};
};

// The CPU a process has used so far, in microseconds (to the nanosecond,
// where /proc counts ticks of 10 ms).
double processCpuUs(pid_t pid) {
  clockid_t c;
  timespec ts{};
  if (::clock_getcpuclockid(pid, &c) != 0 || ::clock_gettime(c, &ts) != 0)
    return pelmora::testing::ProcCPU(pid).cpu_ms * 1000.0;
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Round trips of req on one keep-alive connection: n timed after a warm-up,
// in microseconds; with pid, that process's CPU and context switches per
// request.
struct RoundTrips {
  std::vector<double> us;
  double cpu_us = 0, switches = 0;
};
RoundTrips roundTrips(int port, const std::string& req, int n, pid_t pid) {
  RoundTrips out;
  int fd = connectTo(port);
  if (fd < 0) return out;
  std::string buf;
  auto one = [&] { return roundTrip(fd, req, buf); };
  for (int i = 0; i < 500; ++i)
    if (!one()) break;
  double cpu0 = pid ? processCpuUs(pid) : 0;
  long sw0 = pid ? contextSwitches(pid) : 0;
  out.us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = clk::now();
    if (!one()) break;
    out.us.push_back(std::chrono::duration<double, std::micro>(clk::now() - t0).count());
  }
  if (pid && !out.us.empty()) {
    double k = static_cast<double>(out.us.size());
    out.cpu_us = (processCpuUs(pid) - cpu0) / k;
    out.switches = static_cast<double>(contextSwitches(pid) - sw0) / k;
  }
  ::close(fd);
  return out;
}

void printRoundTrips(const char* what, const RoundTrips& r) {
  std::printf("  %-34s median %6.1f us, p90 %6.1f us, p99 %6.1f us", what, pct(r.us, 0.5), pct(r.us, 0.9),
              pct(r.us, 0.99));
  std::printf("; server CPU %5.1f us, %4.1f context switches per request (%zu)\n", r.cpu_us, r.switches, r.us.size());
}

// Frames read by n followers of path until every stream has ended.
long followAll(int port, const std::string& path, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i)
    if (int fd = connectTo(port); fd >= 0) fds.push_back(fd);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int fd : fds) sendAll(fd, req);
  int ep = ::epoll_create1(0);
  std::vector<std::string> tails(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  long frames = 0;
  size_t open = fds.size();
  char b[65536];
  epoll_event evs[128];
  auto deadline = clk::now() + std::chrono::seconds(120);
  while (open > 0 && clk::now() < deadline) {
    int k = ::epoll_wait(ep, evs, 128, 100);
    for (int e = 0; e < k; ++e) {
      size_t i = evs[e].data.u64;
      ssize_t got = ::recv(fds[i], b, sizeof b, 0);
      if (got <= 0) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[i], nullptr);
        --open;
        continue;
      }
      // Frames end with a blank line; the tail keeps a split "\n\n" whole.
      std::string& t = tails[i];
      t.append(b, static_cast<size_t>(got));
      size_t at = 0;
      while ((at = t.find("\n\n", at)) != std::string::npos) {
        ++frames;
        at += 2;
      }
      t.erase(0, t.size() > 1 ? t.size() - 1 : 0);
      if (t == "\n") t.clear();
    }
  }
  for (int fd : fds) ::close(fd);
  ::close(ep);
  return frames;
}

// vusk's CPU and context switches over one turn of `pieces` deltas paced
// 1 ms apart, with `followers` reading it from its start to its end.
struct TurnCost {
  double cpu_ms = 0;
  long switches = 0, frames = 0;
};
TurnCost liveTurn(int port, pid_t pid, Chat& chat, int pieces, int followers) {
  chat.pieces = pieces;
  chat.gap_ms = 1;
  std::string th = jsonRequest(port, "POST", "/v1/threads", "{}")["id"];
  auto cpu0 = pelmora::testing::ProcCPU(pid);
  long sw0 = contextSwitches(pid);
  std::string turn = jsonRequest(port, "POST", "/v1/threads/" + th + "/turns", "{\"text\":\"go\"}")["id"];
  TurnCost c;
  if (followers > 0) c.frames = followAll(port, "/v1/turns/" + turn + "/events", followers);
  waitIdle(port, th);
  c.cpu_ms = pelmora::testing::ProcCPU(pid).cpu_ms - cpu0.cpu_ms;
  c.switches = contextSwitches(pid) - sw0;
  return c;
}

void servingOf(const std::string& vusk, Chat& chat) {
  Served s(vusk, {{"PELMORA_REPLAY", ""}, {"DEEPSEEK_API_KEY", "sk-bench"}, {"DEEPSEEK_BASE_URL", chat.srv.URL()}});
  if (!s.port) {
    std::printf("  %s did not start\n", vusk.c_str());
    return;
  }
  pid_t pid = s.child->pid();
  for (int i = 0; i < 10; ++i) jsonRequest(s.port, "POST", "/v1/threads", "{}");
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string threads = "GET /v1/threads HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  printRoundTrips("keep-alive GET /healthz:", roundTrips(s.port, health, 10000, pid));
  printRoundTrips("keep-alive GET /v1/threads (10):", roundTrips(s.port, threads, 10000, pid));
  {
    OneCPU one(pid, nullptr);
    printRoundTrips("on one CPU, GET /healthz:", roundTrips(s.port, health, 10000, pid));
    printRoundTrips("on one CPU, GET /v1/threads (10):", roundTrips(s.port, threads, 10000, pid));
  }
  const int pieces = 2000;
  TurnCost alone = liveTurn(s.port, pid, chat, pieces, 0);
  for (int followers : {10, 100}) {
    TurnCost with = liveTurn(s.port, pid, chat, pieces, followers);
    long frames = std::max(1L, with.frames);
    std::printf(
        "  live turn of %d deltas, %3d followers: %ld frames; server CPU %.0f ms (%.0f ms without followers) = "
        "%.1f us per frame; %.2f context switches per frame\n",
        pieces, followers, with.frames, with.cpu_ms, alone.cpu_ms,
        (with.cpu_ms - alone.cpu_ms) * 1000.0 / static_cast<double>(frames),
        static_cast<double>(with.switches - alone.switches) / static_cast<double>(frames));
  }
}

// The echo floor as a program of its own, as vusk is: a round trip between
// two processes switches address spaces, one between two threads of this
// one does not.
struct EchoProcess {
  pid_t pid = -1;
  int port = 0;
  EchoProcess() {
    int p[2];
    if (::pipe(p) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(p[0]);
      EchoFloor echo;
      int port = echo.port();
      if (::write(p[1], &port, sizeof port) != sizeof port) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(p[1]);
    if (pid > 0 && ::read(p[0], &port, sizeof port) != sizeof port) port = 0;
    ::close(p[0]);
  }
  ~EchoProcess() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

int servingFigures(const std::vector<std::string>& programs) {
  EchoProcess echo;  // started before the chat service's threads exist
  if (!echo.port) return 1;
  Chat chat;
  for (int round = 1; round <= 2; ++round) {
    {
      std::printf("round %d, Asio echo floor (a process of its own):\n", round);
      const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      printRoundTrips("keep-alive request:", roundTrips(echo.port, health, 10000, echo.pid));
      OneCPU one(echo.pid, nullptr);
      printRoundTrips("on one CPU:", roundTrips(echo.port, health, 10000, echo.pid));
    }
    for (const auto& p : programs) {
      std::printf("round %d, %s:\n", round, p.c_str());
      servingOf(p, chat);
    }
  }
  return 0;
}
}  // namespace

namespace {
int fanoutOnly(const std::vector<std::string>& programs) {
  Chat chat;
  for (int round = 1; round <= 2; ++round)
    for (const auto& p : programs) {
      std::printf("round %d, %s:\n", round, p.c_str());
      Served s(p, {{"PELMORA_REPLAY", ""}, {"DEEPSEEK_API_KEY", "sk-bench"}, {"DEEPSEEK_BASE_URL", chat.srv.URL()}});
      if (!s.port) continue;
      auto cpu0 = pelmora::testing::ProcCPU(s.child->pid());
      fanoutFigures(s.port, chat, 1000, 200, 2000, true);
      auto cpu1 = pelmora::testing::ProcCPU(s.child->pid());
      fanoutFigures(s.port, chat, 5000, 50, 750, true);
      auto cpu2 = pelmora::testing::ProcCPU(s.child->pid());
      std::printf("  server CPU: %.1f s with 1,000 followers, %.1f s with 5,000\n", (cpu1.cpu_ms - cpu0.cpu_ms) / 1000,
                  (cpu2.cpu_ms - cpu1.cpu_ms) / 1000);
    }
  return 0;
}
}  // namespace
