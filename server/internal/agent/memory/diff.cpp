/*
 * Builds unified-style diffs of memory files from the edit script that base::LineScript returns.
 * The script becomes a walk of kept, removed and added lines. Each change marks the two steps on
 * either side of it, and every run of marked steps becomes one hunk whose header counts old and
 * new lines from 1. Past the base::TooManyLineCells guard, the script is listed as it is, without
 * hunks.
 */
#include "agent/memory/diff.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/linediff.h"

namespace pelmora::agent {

namespace {
constexpr size_t kContext = 2;

// The text is a view into the strings passed to lineDiff, so a walk is only valid inside that
// call.
struct line {
  char op;
  std::string_view text;
};
}  // namespace

// Copies each line view into its own string, so the result outlives text.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  for (auto v : base::LineViews(text)) out.emplace_back(v);
  return out;
}

std::string lineDiff(const std::string& oldText, const std::string& newText) {
  if (oldText == newText) return "";
  const auto a = base::LineViews(oldText), b = base::LineViews(newText);
  std::string out;
  auto add = [&out](char op, std::string_view text) {
    if (!out.empty()) out += '\n';
    out += op;
    out += text;
  };
  // Each step has a kind and an index: bi into the new lines for '+', ai into the old lines
  // otherwise.
  const auto steps = base::LineScript(a, b);
  // Past the size guard the script is every old line removed, then every new
  // one added, given as it is without hunks.
  if (base::TooManyLineCells(static_cast<int64_t>(a.size()), static_cast<int64_t>(b.size()))) {
    for (const auto& st : steps) add(st.kind, st.kind == '+' ? b[st.bi] : a[st.ai]);
    return out;
  }
  std::vector<line> walk;
  walk.reserve(steps.size());
  for (const auto& st : steps) walk.push_back({st.kind, st.kind == '+' ? b[st.bi] : a[st.ai]});

  const size_t c = walk.size();
  std::vector<bool> marked(c, false);
  // A change at step k marks steps k-2 to k+2, clamped to the walk. Two changes four kept lines
  // apart overlap into one run; five apart leave one unmarked step between them and split into two
  // hunks.
  for (size_t k = 0; k < c; ++k) {
    if (walk[k].op == ' ') continue;
    size_t lo = k >= kContext ? k - kContext : 0, hi = std::min(c - 1, k + kContext);
    for (size_t x = lo; x <= hi; ++x) marked[x] = true;
  }
  // o and p are the 1-based old and new line numbers of step k. An unmarked step is a kept line,
  // so both move on.
  size_t o = 1, p = 1;
  for (size_t k = 0; k < c;) {
    if (!marked[k]) {
      ++o, ++p, ++k;
      continue;
    }
    // oc counts kept and removed steps, nc counts kept and added ones. For "a..g" with d replaced,
    // the run is b c -d +D e f from o = p = 2, giving "@@ -2,5 +2,5 @@".
    size_t end = k, oc = 0, nc = 0;
    while (end < c && marked[end]) {
      if (walk[end].op != '+') ++oc;
      if (walk[end].op != '-') ++nc;
      ++end;
    }
    char hdr[96];
    std::snprintf(hdr, sizeof hdr, "@@ -%zu,%zu +%zu,%zu @@", o, oc, p, nc);
    if (!out.empty()) out += '\n';
    out += hdr;
    for (; k < end; ++k) add(walk[k].op, walk[k].text);
    o += oc, p += nc;
  }
  return out;
}

}  // namespace pelmora::agent
