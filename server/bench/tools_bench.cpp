// Workspace tool costs in a local folder: how long the shell tool takes from
// the call to the first output piece of `echo`, read_file / write_file
// throughput on a 4 MB file, and a one-line edit in the middle of a file of
// 1,999 lines. Write figures include encoding the item.completed line that
// every client then receives (the file change with its diff).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/interfaces.h"
#include "agent/records.h"
#include "base/json.h"
#include "local/env.h"

using namespace pelmora;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double at(const std::vector<double>& sorted, double p) {
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

void report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-36s n=%zu  median %.3f ms  p95 %.3f ms  p99 %.3f ms  max %.3f ms  min %.3f ms\n", what, v.size(),
              at(v, 0.5), at(v, 0.95), at(v, 0.99), v.back(), v.front());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::string t = (std::filesystem::temp_directory_path() / "pelmora-bench-XXXXXX").string();
  std::string root = mkdtemp(t.data());
  agent::Tools tools;
  local::RegisterTools(tools, [&](const agent::Thread&) -> base::Result<std::string> { return root; });
  agent::Thread th;
  th.id = "bench-thread";
  base::Ctx ctx = base::Background();
  agent::ToolScope scope{th, "bench-turn"};

  agent::Item item;
  auto call = [&](const std::string& name, const base::Json& args, const agent::OutputFn& out) {
    agent::ToolCall tc{"bench", name, args, ""};
    item = agent::Item();
    if (auto err = tools.at(name)->Begin(tc, item)) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), base::Text(err).c_str());
      std::exit(1);
    }
    auto r = tools.at(name)->Run(ctx, scope, tc, item, out);
    if (r.err) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), base::Text(r.err).c_str());
      std::exit(1);
    }
    return r.value;
  };

  // Shell: call to first output delta, and the whole call.
  std::vector<double> first, whole;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    Clock::time_point got{};
    call("shell", {{"command", "echo hi"}}, [&](const std::string&) {
      if (got == Clock::time_point{}) got = Clock::now();
    });
    auto end = Clock::now();
    first.push_back(ms(got - start));
    whole.push_back(ms(end - start));
  }
  report("shell echo: first delta", first);
  report("shell echo: whole call", whole);

  // A 4 MB text file of short lines.
  std::string content;
  for (int i = 0; content.size() < (4u << 20) - 64; ++i)
    content += "line " + std::to_string(i) + " of the benchmark file\n";
  double mb = content.size() / 1048576.0;
  // The line a client receives when the write's item completes.
  size_t lineBytes = 0;
  auto encodeCompleted = [&] {
    agent::Event e;
    e.type = agent::EventType::ItemCompleted;
    e.item = item;
    base::Json j = base::Json::object();
    j["method"] = "event";
    j["params"] = agent::ToJSON(e);
    lineBytes = base::Encode(j).size();
  };
  std::vector<double> writes, writeCalls, reads;
  int fileRounds = std::max(3, rounds / 5);
  for (int i = 0; i < fileRounds; ++i) {
    content[0] = static_cast<char>('a' + i % 26);  // every write changes the file
    auto start = Clock::now();
    call("write_file", {{"path", "big.txt"}, {"content", content}}, nullptr);
    writeCalls.push_back(ms(Clock::now() - start));
    encodeCompleted();
    writes.push_back(ms(Clock::now() - start));
    start = Clock::now();
    call("read_file", {{"path", "big.txt"}}, nullptr);
    reads.push_back(ms(Clock::now() - start));
  }
  report("write_file 4 MB: tool call", writeCalls);
  report("write_file 4 MB: + item.completed line", writes);
  std::printf("  item.completed line of a 4 MB write: %zu bytes\n", lineBytes);
  report("read_file 4 MB", reads);

  // One line changed in the middle of a file of 1,999 lines, written whole.
  std::string mid;
  for (int i = 0; i < 1999; ++i) mid += "line " + std::to_string(i) + " of the edited file\n";
  call("write_file", {{"path", "mid.txt"}, {"content", mid}}, nullptr);
  size_t line1000 = mid.find("line 1000 ");
  std::vector<double> edits;
  for (int i = 0; i < rounds; ++i) {
    mid[line1000] = i % 2 ? 'l' : 'L';
    auto start = Clock::now();
    call("write_file", {{"path", "mid.txt"}, {"content", mid}}, nullptr);
    encodeCompleted();
    edits.push_back(ms(Clock::now() - start));
  }
  report("write_file 1,999 lines, 1 mid edit", edits);
  std::printf("  item.completed line of the edit: %zu bytes\n", lineBytes);
  std::sort(writes.begin(), writes.end());
  std::sort(reads.begin(), reads.end());
  std::printf("throughput (median): write_file %.1f MB/s, read_file %.1f MB/s\n",
              mb / (writes[writes.size() / 2] / 1000), mb / (reads[reads.size() / 2] / 1000));
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
