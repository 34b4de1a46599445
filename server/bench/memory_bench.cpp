// Memory at its limits: the line diff at the largest compared size and past
// it, writes and listings in a key that holds 100 files of 32 KB, and the
// memory section of a turn whose user and project scopes are both full.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/engine.h"
#include "agent/memory/diff.h"
#include "agent/memory/prompt.h"
#include "agent/storage/store.h"
#include "testing/scripted_model.h"

using namespace pelmora;
using namespace pelmora::agent;

namespace {

using Clock = std::chrono::steady_clock;

// Mean microseconds per call of fn over n calls.
template <typename F>
double micros(int n, F&& fn) {
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) fn(i);
  // Total elapsed time over all n calls, divided by n, so one slow call is averaged in and not
  // shown separately.
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

// Median, p99 and max microseconds of n calls of fn, one timing per call.
template <typename F>
std::string spread(int n, F&& fn) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    fn(i);
    v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(v.begin(), v.end());
  auto at = [&](double p) {
    // Nearest-rank index, rounded and clamped to the last element. For n=20, p=0.5 gives 9.5+0.5,
    // which is index 10, and p=0.99 gives 19.31, which is index 19, so p99 equals max at this
    // sample size.
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
  };
  char buf[128];
  // Output longer than 127 characters is truncated by snprintf rather than overflowing buf.
  std::snprintf(buf, sizeof buf, "median %.0f us, p99 %.0f us, max %.0f us (n=%d)", at(0.5), at(0.99), v.back(), n);
  return buf;
}

std::string lines(int n, const char* prefix) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

// 32768 bytes of 64-byte lines, the first one a description.
std::string fullFile(int k) {
  std::string out = "description: topic " + std::to_string(k) + "\n";
  while (out.size() + 64 <= kMaxMemoryBytes) out += std::string(63, 'a' + k % 26) + "\n";
  // Pads the remainder with 'z' so each file reaches exactly kMaxMemoryBytes.
  return out + std::string(kMaxMemoryBytes - out.size(), 'z');
}

}  // namespace

int main() {
  // Line diff.
  const std::string a2000 = lines(2000, "line "), a2001 = lines(2001, "line ");
  std::string changed = a2000;
  // The pattern has 10 characters including the newline, so exactly one line's text is swapped and
  // the line count stays at 2000.
  changed.replace(changed.find("line 1000\n"), 10, "LINE 1000\n");
  std::string first = a2000, last = a2000;
  first.replace(0, 7, "LINE 1\n");
  last.replace(last.find("line 2000\n"), 10, "LINE 2000\n");
  size_t hunk = 0, plain = 0;
  std::string mid = spread(20, [&](int) { hunk = lineDiff(a2000, changed).size(); });
  std::string atFirst = spread(20, [&](int) { lineDiff(a2000, first); });
  std::string atLast = spread(20, [&](int) { lineDiff(a2000, last); });
  // The inputs differ in length, 2001 lines against 2000. The diff size is kept in plain to print
  // next to the 2000-line result.
  std::string fallback = spread(20, [&](int) { plain = lineDiff(a2001, a2000).size(); });
  std::string small = lines(40, "- fact "), small2 = small + "- one more fact\n";
  std::string typical = spread(2000, [&](int) { lineDiff(small, small2); });
  std::printf("lineDiff 2000x2000 lines, line 1000 changed: %s; diff %zu bytes\n", mid.c_str(), hunk);
  std::printf("lineDiff 2000x2000 lines, line 1 changed: %s\n", atFirst.c_str());
  std::printf("lineDiff 2000x2000 lines, line 2000 changed: %s\n", atLast.c_str());
  std::printf("lineDiff 2001x2000 lines (plain list): %s; diff %zu bytes\n", fallback.c_str(), plain);
  std::printf("lineDiff 40-line index, one line added: %s\n", typical.c_str());

  // A full key: 100 files of 32 KB each.
  Options o;
  auto store = NewInMemoryStore();
  // The same in-memory store serves as both the record store and the blob store.
  o.store = store;
  o.blobs = store;
  o.model = std::make_shared<testing::ScriptedModel>();
  o.memory = NewMemoryBank();
  auto agent = New(o);
  AgentMemory mem(*agent);
  const MemoryKey user{kLocalUserID, "", ""}, project{kLocalUserID, "bench-project", ""};
  // Each key gets one index plus topics 1 to 99, for 100 files in total, which is what makes the
  // 101st write below the refused case.
  for (const MemoryKey& key : {user, project}) {
    std::string index;
    for (int k = 0; k < 200; ++k) index += "- fact number " + std::to_string(k) + " about the work\n";
    (void)mem.putMemory(key, kMemoryIndex, index, "user");
    for (int k = 1; k < 100; ++k) (void)mem.putMemory(key, "topic-" + std::to_string(k) + ".md", fullFile(k), "user");
  }
  double list = micros(200, [&](int) { (void)o.memory->ListMemory(user); });
  // fullFile(i) changes with i, so each call really alters topic-1.md. With its first write this
  // gives the 201 revisions read back below.
  double write = micros(200, [&](int i) { (void)mem.putMemory(user, "topic-1.md", fullFile(i), "agent"); });
  // Writes the exact content topic-2.md already holds, timing the unchanged path.
  double same = micros(200, [&](int) { (void)mem.putMemory(user, "topic-2.md", fullFile(2), "agent"); });
  double refused = micros(200, [&](int) { (void)mem.putMemory(user, "one-more.md", "x", "agent"); });
  std::printf(
      "full key (100 files, %zu KB): list %.0f us, write %.0f us, unchanged write %.0f us, "
      "refused 101st file %.0f us\n",
      size_t(100) * kMaxMemoryBytes / 1024, list, write, same, refused);
  double history = micros(200, [&](int) { (void)o.memory->MemoryHistory(user, "topic-1.md"); });
  std::printf("history of a file with 201 revisions of 32 KB: %.0f us\n", history);

  // The memory section with both scopes full.
  Thread th;
  th.id = "bench-thread";
  // Matches the project key's id, so the section draws on both the user scope and the project
  // scope filled above.
  th.project_id = "bench-project";
  size_t section = 0;
  // The section size is overwritten on each call, and the last value is printed.
  double block = micros(200, [&](int) { section = memoryBlock(*agent, kLocalUserID, th).size(); });
  std::printf("memory section, user and project scopes full: %.0f us, %zu bytes\n", block, section);
  return 0;
}
