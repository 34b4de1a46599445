// Engine benchmark: event throughput to followers of one turn, and 1000 replay
// turns with the replay pauses switched off (memory per finished turn, and the
// cost of reading the finished turns back). Prints figures, never asserts.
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
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/replay/replay.h"
#include "agent/storage/store.h"
#include "base/log.h"
#include "base/uuid.h"
#include "testing/proc.h"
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
  const Event* last = nullptr;
  int64_t lastSeq = -1;
  std::string line;
  std::vector<SubscriptionPtr> subs;
  int threadsBefore = 0;
  for (int i = 0; i < nFollowers; ++i) {
    auto r = store->Subscribe(
        kLocalUserID, turn.id, 0,
        [&](const Event& e) {
          ++delivered;
          if (!encode) return;
          if (&e != last || e.seq != lastSeq) {
            line = eventLine(e);
            last = &e;
            lastSeq = e.seq;
          }
          (void)!write(devNull(), line.data(), line.size());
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
}  // namespace

// engine_bench [replay|followers|subscribers]: one part only (for a memory
// profiler, say); all of them without an argument.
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
  return 0;
}
