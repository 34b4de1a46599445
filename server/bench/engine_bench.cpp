// Engine benchmark: event throughput to followers of one turn, and 1000 replay
// turns with the replay pauses switched off (memory per finished turn, and the
// cost of reading the finished turns back), and the CPU per turn of the vusk
// program on a long thread. Prints figures, never asserts.
//
// Followers are measured twice: counting the events they get, and as a client
// sees them, each event encoded as its notification line and written to
// /dev/null. Every figure is the throughput of one run of 20,000 events.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/replay/replay.h"
#include "agent/storage/store.h"
#include "base/log.h"
#include "base/uuid.h"
#include "testing/http_server.h"
#include "testing/proc.h"
#include "testing/process.h"
#include "testing/scripted_model.h"

using namespace pelmora;
using namespace pelmora::agent;
using clk = std::chrono::steady_clock;

namespace {
long rssKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}
long peakKB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}
int threadCount() { return static_cast<int>(pelmora::testing::SelfStatus("Threads")); }
double secs(clk::duration d) { return std::chrono::duration<double>(d).count(); }

// Appends n small text deltas to the turn, timing each append (µs into
// appendUs); returns the seconds all of them took.
double appendDeltas(Store& store, const Turn& turn, int n, std::vector<double>& appendUs) {
  appendUs.reserve(n);
  auto t0 = clk::now();
  for (int i = 0; i < n; ++i) {
    auto a0 = clk::now();
    Event e;
    e.turn_id = turn.id;
    e.type = agent::EventType::ItemDelta;
    e.item_id = "i";
    e.field = "text";
    e.delta = "piece ";
    (void)store.Append(e);
    appendUs.push_back(std::chrono::duration<double, std::micro>(clk::now() - a0).count());
  }
  return secs(clk::now() - t0);
}

void completeTurn(Store& store, const Turn& turn) {
  Event fin;
  fin.turn_id = turn.id;
  fin.type = agent::EventType::TurnCompleted;
  Turn done = turn;
  done.status = agent::TurnStatus::Completed;
  fin.turn = done;
  (void)store.Append(fin);
}

std::string eventLine(const Event& e);

void replayTurns(int n) {
  Options o;
  o.model = std::make_shared<replay::Model>(replay::Pacing::Fast());
  o.tools = replay::Tools(replay::Pacing::Fast());
  pelmora::testing::Harness h(o);
  long before = rssKB();
  auto t0 = clk::now();
  size_t events = 0;
  std::vector<std::pair<std::string, std::string>> turns;  // thread, turn
  for (int i = 0; i < n; ++i) {
    std::string thread;
    auto log = h.RunTurn("hello", "", &thread);
    events += log.size();
    if (!log.empty()) turns.emplace_back(thread, log.front().turn_id);
  }
  double wall = secs(clk::now() - t0);
  long after = rssKB();
  std::printf(
      "replay turns: %d turns, %zu events, wall %.3f s (%.3f ms/turn), rss %ld KB -> %ld KB (%.1f KB per turn), peak "
      "rss %ld KB\n",
      n, events, wall, 1000 * wall / n, before, after, double(after - before) / n, peakKB());

  // Reading the finished turns back as a client that opens them does: every
  // event encoded as its line, the thread's detail, the saved messages.
  size_t lines = 0, bytes = 0;
  t0 = clk::now();
  for (const auto& [thread, turn] : turns)
    for (const auto& e : h.store->Events(kLocalUserID, turn, 0).events) {
      bytes += eventLine(e).size();
      ++lines;
    }
  double read = secs(clk::now() - t0);
  t0 = clk::now();
  size_t detail = 0;
  for (const auto& [thread, turn] : turns)
    detail += base::Encode(ToJSON(h.store->ReadThread(kLocalUserID, thread).value)).size();
  double threads = secs(clk::now() - t0);
  t0 = clk::now();
  size_t msgs = 0;
  for (const auto& [thread, turn] : turns) msgs += h.store->Messages(kLocalUserID, thread).value.size();
  double messages = secs(clk::now() - t0);
  std::printf(
      "finished turns read back: %zu events encoded in %.3f s (%.0f events/s, %zu bytes); %zu thread details in %.3f s "
      "(%.1f us each, %zu bytes); %zu messages in %.3f s (%.1f us per thread)\n",
      lines, read, lines / read, bytes, turns.size(), threads, 1e6 * threads / turns.size(), detail, msgs, messages,
      1e6 * messages / turns.size());
}

// The notification line of an event, as the line protocol writes it.
std::string eventLine(const Event& e) {
  base::Json j = base::Json::object();
  j["method"] = "event";
  j["params"] = ToJSON(e);
  std::string line = base::Encode(j);
  line.push_back('\n');
  return line;
}

int devNull() {
  static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

void followers(int nFollowers, int nEvents, bool encode) {
  auto store = NewInMemoryStore();
  Thread th;
  th.id = base::NewID();
  th.user_id = kLocalUserID;
  (void)store->CreateThread(th);
  Turn turn;
  turn.id = base::NewID();
  turn.thread_id = th.id;
  turn.status = agent::TurnStatus::Running;
  (void)store->CreateTurn(turn);
  std::vector<std::thread> fs;
  std::atomic<long> delivered{0};
  std::atomic<int> ready{0};
  for (int i = 0; i < nFollowers; ++i)
    fs.emplace_back([&] {
      ++ready;
      long mine = 0;  // counted apart, so the followers do not share a counter's cache line
      (void)Follow(base::Background(), *store, kLocalUserID, turn.id, 0, std::chrono::seconds(60),
                   [&](const Event* e) -> base::Error {
                     if (!e) return nullptr;
                     ++mine;
                     if (encode) {
                       std::string line = eventLine(*e);
                       (void)!write(devNull(), line.data(), line.size());
                     }
                     return nullptr;
                   });
      delivered += mine;
    });
  while (ready < nFollowers) std::this_thread::yield();
  std::vector<double> appendUs;
  auto t0 = clk::now();
  double appendT = appendDeltas(*store, turn, nEvents, appendUs);
  completeTurn(*store, turn);
  for (auto& f : fs) f.join();
  double allT = secs(clk::now() - t0);
  std::printf(
      "%s %3d: %d events appended in %.3f s (%.0f events/s); %ld deliveries in %.3f s (%.0f deliveries/s, %.0f "
      "events/s per follower)\n",
      encode ? "followers (thread each, encoded + written)" : "followers (thread each, counted)", nFollowers, nEvents,
      appendT, nEvents / appendT, delivered.load(), allT, delivered / allT, (nEvents + 1) / allT);
  std::sort(appendUs.begin(), appendUs.end());
  std::printf("    one append: median %.1f us, p99 %.1f us, max %.1f us\n", appendUs[appendUs.size() / 2],
              appendUs[appendUs.size() * 99 / 100], appendUs.back());
}
// Followers as push subscriptions: no thread of their own; the store's
// delivery thread runs every callback. Encoded, each event is turned into its
// line once and written once per follower, as the line protocol does.
void subscribers(int nFollowers, int nEvents, bool encode) {
  auto store = NewInMemoryStore();
  Thread th;
  th.id = base::NewID();
  th.user_id = kLocalUserID;
  (void)store->CreateThread(th);
  Turn turn;
  turn.id = base::NewID();
  turn.thread_id = th.id;
  turn.status = agent::TurnStatus::Running;
  (void)store->CreateTurn(turn);
  std::atomic<long> delivered{0};
  std::atomic<int> ended{0};
  std::mutex mu;
  std::condition_variable cv;
  // The line encoded last, kept by each delivery thread for itself: the
  // followers of one lane share it, those of other lanes run alongside.
  struct Last {
    const Event* event = nullptr;
    int64_t seq = -1;
    std::string line;
  };
  static thread_local Last kept;
  std::vector<SubscriptionPtr> subs;
  int threadsBefore = 0;
  for (int i = 0; i < nFollowers; ++i) {
    auto r = store->Subscribe(
        kLocalUserID, turn.id, 0,
        [&](const Event& e) {
          ++delivered;
          if (!encode) return;
          if (&e != kept.event || e.seq != kept.seq) {
            kept.line = eventLine(e);
            kept.event = &e;
            kept.seq = e.seq;
          }
          (void)!write(devNull(), kept.line.data(), kept.line.size());
        },
        [&](const base::Error&) {
          std::lock_guard g(mu);
          ++ended;
          cv.notify_all();
        });
    subs.push_back(std::move(r.value));
    if (i == 0) threadsBefore = threadCount();
  }
  std::vector<double> appendUs;
  auto t0 = clk::now();
  double appendT = appendDeltas(*store, turn, nEvents, appendUs);
  completeTurn(*store, turn);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ended == nFollowers; });
  }
  double allT = secs(clk::now() - t0);
  std::printf(
      "%s %3d: %d events appended in %.3f s (%.0f events/s); %ld deliveries in %.3f s (%.0f deliveries/s, %.0f "
      "events/s per follower); threads for all of them: %d\n",
      encode ? "subscribers (encoded + written)" : "subscribers (counted)", nFollowers, nEvents, appendT,
      nEvents / appendT, delivered.load(), allT, delivered / allT, (nEvents + 1) / allT,
      threadCount() - threadsBefore + 1);
  std::sort(appendUs.begin(), appendUs.end());
  std::printf("    one append: median %.1f us, p99 %.1f us, max %.1f us\n", appendUs[appendUs.size() / 2],
              appendUs[appendUs.size() * 99 / 100], appendUs.back());
}

// ---- turns through the vusk program ----

// A chat service that answers every streamed request with a short answer and
// its usage, every other one with a title, and records nothing.
struct ShortChat {
  pelmora::testing::HttpServer srv;
  ShortChat() {
    srv.Record(false);
    srv.Handle(
        "POST", "/chat/completions", [](const pelmora::testing::ServerRequest& r, pelmora::testing::ResponseWriter& w) {
          if (r.body.find("\"stream\":true") == std::string::npos) {
            w.Send(200, R"({"model":"deepseek-flash","choices":[{"message":{"content":"Bench"}}],)"
                        R"("usage":{"prompt_tokens":10,"completion_tokens":1}})");
            return;
          }
          w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
          w.Write(
              "data: {\"choices\":[{\"delta\":{\"content\":\"Done: the file is in place and the tests pass.\"}}]}\n\n"
              "data: {\"usage\":{\"prompt_tokens\":1000,\"completion_tokens\":12}}\n\n"
              "data: [DONE]\n\n");
        });
  }
};

// vusk app-server on the short chat service, driven over its line protocol.
struct VuskTurns {
  pelmora::testing::Child child;
  int next = 1;
  bool completed = false;  // a turn.completed line came while waiting for a reply
  VuskTurns(const std::string& path, const std::string& url, const std::string& config)
      : child(path, {"app-server"},
              {{"DEEPSEEK_API_KEY", "k"},
               {"DEEPSEEK_BASE_URL", url},
               {"PELMORA_REPLAY", ""},
               {"PELMORA_PRICING", ""},
               {"XDG_CONFIG_HOME", config},
               {"HOME", config}}) {}
  // Sends a request and returns its result (or the whole reply when it has
  // none); notifications meanwhile are dropped, a turn.completed noted.
  base::Json request(const std::string& method, const base::Json& params) {
    int id = next++;
    child.Write(base::Encode(base::Json{{"id", id}, {"method", method}, {"params", params}}) + "\n");
    for (;;) {
      auto line = child.ReadLine(std::chrono::seconds(60));
      if (!line) return nullptr;
      if (line->find("\"method\"") != std::string::npos) {
        if (line->find("\"turn.completed\"") != std::string::npos) completed = true;
        continue;
      }
      base::Json j = base::Parse(*line).value;
      if (j.value("id", 0) == id) return j.contains("result") ? j["result"] : j;
    }
  }
  std::string newThread() { return request("thread/start", base::Json::object()).value("id", ""); }
  // One turn of the thread, until its turn.completed line.
  bool turn(const std::string& thread) {
    base::Json r = request("turn/start", {{"id", thread}, {"text", "Add the file and run the tests."}});
    std::string id = r.is_object() ? r.value("id", "") : "";
    if (id.empty()) {
      std::fprintf(stderr, "turn/start: %s\n%s\n", base::Encode(r).c_str(), child.Stderr().c_str());
      return false;
    }
    completed = false;
    request("turn/subscribe", {{"turn_id", id}, {"since", 0}});
    while (!completed) {
      auto line = child.ReadLine(std::chrono::seconds(60));
      if (!line) {
        std::fprintf(stderr, "turn %s: no turn.completed\n%s\n", id.c_str(), child.Stderr().c_str());
        if (std::getenv("ENGINE_BENCH_STACKS")) {
          std::string cmd = "gdb -p " + std::to_string(child.pid()) + " -batch -ex 'thread apply all bt' >&2";
          (void)!std::system(cmd.c_str());
        }
        return false;
      }
      if (line->find("\"turn.completed\"") != std::string::npos) return true;
    }
    return true;
  }
};

// vusk's CPU per turn of one thread at turns 1, 100, 1,000 and 5,000 (each
// the mean of the 20 turns from there: the kernel counts CPU in ticks), and
// over 200 short turns on new threads of a warm process.
bool vuskTurns(const std::string& path) {
  ShortChat chat;
  std::string config = (std::filesystem::temp_directory_path() / ("engine-bench-" + std::to_string(getpid()))).string();
  bool ok = true;
  {
    VuskTurns v(path, chat.srv.URL(), config);
    auto window = [&](const char* what, int n, auto&& one) {
      auto a = pelmora::testing::ProcCPU(v.child.pid());
      for (int i = 0; i < n && ok; ++i) ok = one();
      auto b = pelmora::testing::ProcCPU(v.child.pid());
      std::printf("vusk %-32s %7.2f ms CPU per turn, %7.0f page faults per turn, rss %ld KB\n", what,
                  (b.cpu_ms - a.cpu_ms) / n, double(b.faults - a.faults) / n,
                  pelmora::testing::ProcStatus(v.child.pid(), "VmRSS"));
    };
    for (int i = 0; i < 20 && ok; ++i) ok = v.turn(v.newThread());  // warm-up
    window("200 warm short turns:", 200, [&] { return v.turn(v.newThread()); });
    std::string thread = v.newThread();
    int done = 0;
    auto next = [&] {
      ++done;
      return v.turn(thread);
    };
    window("one thread, turns 1-20:", 20, next);
    for (int at : {100, 1000, 5000}) {
      while (done + 1 < at && ok) {
        ++done;
        ok = v.turn(thread);
      }
      char what[64];
      std::snprintf(what, sizeof what, "one thread, turns %d-%d:", at, at + 19);
      window(what, 20, next);
    }
    v.child.CloseStdin();
    v.child.Wait();
  }
  std::filesystem::remove_all(config);
  if (!ok) std::fprintf(stderr, "vusk turns: a turn did not complete\n");
  return ok;
}

}  // namespace

// engine_bench [replay|followers|subscribers|turns [vusk]]: one part only
// (for a memory profiler, say); all of them without an argument. The turns
// through vusk use the program beside this one unless another is named.
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  base::SetLogLevel(base::Level::Error);
  std::printf("sizeof(Event) = %zu bytes\n", sizeof(Event));
  if (only.empty() || only == "replay") replayTurns(1000);
  if (only.empty() || only == "followers")
    for (bool encode : {false, true})
      for (int n : {1, 10, 100}) followers(n, 20000, encode);
  if (only.empty() || only == "subscribers")
    for (bool encode : {false, true})
      for (int n : {1, 10, 100}) subscribers(n, 20000, encode);
  if (only.empty() || only == "turns") {
    if (!vuskTurns(pelmora::testing::FindVusk(argc > 2 ? argv[2] : nullptr, ""))) return 1;
  }
  return 0;
}
