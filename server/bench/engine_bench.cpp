// Engine benchmark: event throughput to followers of one turn, and 1000 replay
// turns with the replay pauses switched off. Prints figures, never asserts.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "agent/replay/replay.h"
#include "agent/store.h"
#include "base/log.h"
#include "base/uuid.h"
#include "testing/scripted_model.h"

using namespace pelmora;
using namespace pelmora::agent;
using clk = std::chrono::steady_clock;

namespace {
long rssKB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
long peakKB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}
double secs(clk::duration d) { return std::chrono::duration<double>(d).count(); }

void replayTurns(int n) {
  Options o;
  o.Model = std::make_shared<replay::Model>(replay::Pacing::Fast());
  o.Tools = replay::Tools(replay::Pacing::Fast());
  pelmora::testing::Harness h(o);
  long before = rssKB();
  auto t0 = clk::now();
  size_t events = 0;
  for (int i = 0; i < n; ++i) events += h.RunTurn("hello").size();
  double wall = secs(clk::now() - t0);
  std::printf("replay turns: %d turns, %zu events, wall %.3f s (%.3f ms/turn), rss %ld KB -> %ld KB, peak rss %ld KB\n",
              n, events, wall, 1000 * wall / n, before, rssKB(), peakKB());
}

void followers(int nFollowers, int nEvents) {
  auto store = NewMemoryStore();
  Thread th;
  th.ID = base::NewID();
  th.UserID = kLocalUserID;
  (void)store->CreateThread(th);
  Turn turn;
  turn.ID = base::NewID();
  turn.ThreadID = th.ID;
  turn.Status = "running";
  (void)store->CreateTurn(turn);
  std::vector<std::thread> fs;
  std::atomic<long> delivered{0};
  std::atomic<int> ready{0};
  for (int i = 0; i < nFollowers; ++i)
    fs.emplace_back([&] {
      ++ready;
      long mine = 0;  // counted apart, so the followers do not share a counter's cache line
      (void)Follow(base::Background(), *store, kLocalUserID, turn.ID, 0, std::chrono::seconds(60),
             [&](const Event* e) -> base::Error {
               if (e) ++mine;
               return nullptr;
             });
      delivered += mine;
    });
  while (ready < nFollowers) std::this_thread::yield();
  auto t0 = clk::now();
  for (int i = 0; i < nEvents; ++i) {
    Event e;
    e.TurnID = turn.ID;
    e.Type = "item.delta";
    e.ItemID = "i";
    e.Field = "text";
    e.Delta = "piece ";
    (void)store->Append(e);
  }
  double appendT = secs(clk::now() - t0);
  Event fin;
  fin.TurnID = turn.ID;
  fin.Type = "turn.completed";
  Turn done = turn;
  done.Status = "completed";
  fin.Turn = done;
  (void)store->Append(fin);
  for (auto& f : fs) f.join();
  double allT = secs(clk::now() - t0);
  std::printf("followers %3d: %d events appended in %.3f s (%.0f events/s); %ld deliveries in %.3f s (%.0f deliveries/s, %.0f events/s per follower)\n",
              nFollowers, nEvents, appendT, nEvents / appendT, delivered.load(), allT, delivered / allT,
              (nEvents + 1) / allT);
}
}  // namespace

int main() {
  base::SetLogLevel(base::Level::Error);
  replayTurns(1000);
  for (int n : {1, 10, 100}) followers(n, 20000);
  return 0;
}
