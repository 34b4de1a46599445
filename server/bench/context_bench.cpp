// Memory of a long conversation before and after compaction: the bytes held by
// a 200-step message history (assistant tool calls with their results) and the
// process's resident set, then the same after Run::compact replaced the
// history by one compaction mark. Also times the size estimate and the
// transcript that compaction builds.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "agent/context_window.h"
#include "base/uuid.h"
#include "testing/scripted_model.h"

using namespace pelmora;
using namespace pelmora::agent;

namespace {

// Each step adds one assistant message and one tool message, so with the opening user message the
// history holds 2 × 200 + 1 = 401 messages before compaction.
constexpr int kSteps = 200;

// Counts the vector's reserved slots plus each string's capacity; the JSON fields are counted by
// the length of their encoding rather than their in-memory layout, so the total is an estimate.
size_t historyBytes(const std::vector<Message>& msgs) {
  size_t n = msgs.capacity() * sizeof(Message);
  for (const auto& m : msgs) {
    n += m.role.capacity() + m.text.capacity() + m.reasoning.capacity() + m.call_id.capacity();
    for (const auto& id : m.images) n += sizeof(std::string) + id.capacity();
    for (const auto& c : m.calls)
      n += sizeof(ToolCall) + c.id.capacity() + c.name.capacity() + base::Encode(c.args).size();
    if (!m.server.is_null()) n += base::Encode(m.server).size();
  }
  return n;
}

// Parses the number after "VmRSS:"; stol skips the leading spaces and stops before " kB". Returns
// -1 when the line is missing.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Wall time of one call of f, measured on the steady clock so clock adjustments cannot skew it.
template <typename F>
double millis(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  auto model = std::make_shared<testing::ScriptedModel>();
  std::string summary;
  // The reply holds 400 words that cycle word0 to word49.
  for (int i = 0; i < 400; ++i) summary += "word" + std::to_string(i % 50) + " ";
  model->AddText("## Goal\n" + summary);
  Options o;
  o.model = model;
  testing::Harness h(std::move(o));
  Thread th = h.agent->StartThread(kLocalUserID, "bench").value;
  Turn turn;
  turn.id = base::NewID();
  turn.thread_id = th.id;
  turn.status = agent::TurnStatus::Running;
  (void)h.store->CreateTurn(turn);
  auto run = std::make_shared<Run>(h.agent.get(), turn, th, kLocalUserID, "", base::NewSignal());
  History& hist = run->history();

  // Taken before the history is filled, so rssBefore minus rssStart is roughly what the messages
  // added.
  long rssStart = rssKiB();
  Message user;
  user.role = "user";
  user.text = "Refactor the storage layer and keep every test passing.";
  hist.msgs.push_back(user);
  for (int i = 0; i < kSteps; ++i) {
    Message a;
    a.role = "assistant";
    a.reasoning = std::string(400, 'r');
    a.text = "Step " + std::to_string(i) + ": reading the next file.";
    a.calls.push_back(ToolCall{"call_" + std::to_string(i), "read_file",
                               Json{{"path", "src/module_" + std::to_string(i) + "/file.cpp"}}, ""});
    hist.msgs.push_back(std::move(a));
    Message t;
    t.role = "tool";
    t.call_id = "call_" + std::to_string(i);
    // Each result is 4000 copies of one letter, cycling a to z. With 400 bytes of reasoning, 200
    // steps hold about 880,000 bytes of text.
    t.text = std::string(4000, static_cast<char>('a' + i % 26));
    hist.msgs.push_back(std::move(t));
  }
  size_t before = historyBytes(hist.msgs);
  long rssBefore = rssKiB();

  int64_t tokens = 0;
  double estimateMs = millis([&] { tokens = promptTokens(hist, {}, GetPricing(nullptr).image_tokens); });
  std::string transcript;
  double transcriptMs = millis([&] { transcript = renderTranscript(hist.msgs, 76800); });

  Error err;
  // On failure the program exits before anything is printed, so the figures always describe a
  // finished compaction.
  double compactMs = millis([&] { err = run->stepLoop().compact(base::Background()); });
  if (err) {
    std::fprintf(stderr, "compaction failed: %s\n", base::Text(err).c_str());
    return 1;
  }
  size_t after = historyBytes(hist.msgs);
  long rssAfter = rssKiB();
  // Hands freed heap pages back to the system. rssAfter versus rssTrimmed shows how much of the
  // freed history the allocator still held.
  malloc_trim(0);
  long rssTrimmed = rssKiB();

  // The count before is computed as 401, not measured.
  std::printf("context_bench: %d steps, %zu messages before, %zu after\n", kSteps, size_t(2 * kSteps + 1),
              hist.msgs.size());
  std::printf("history bytes   before %10zu  after %10zu\n", before, after);
  std::printf("process RSS KiB start %8ld  before %8ld  after %8ld  after trim %8ld\n", rssStart, rssBefore, rssAfter,
              rssTrimmed);
  std::printf("estimated prompt tokens %lld (%.3f ms); transcript %zu bytes (%.3f ms); compaction %.3f ms\n",
              static_cast<long long>(tokens), estimateMs, transcript.size(), transcriptMs, compactMs);
  return 0;
}
