#include "local/diff.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/linediff.h"

namespace pelmora::local {

namespace {

using base::LineStep;

// How many lines LineViews() gives for text, and their bytes rendered one per
// line with a one-byte mark in front ("-line\n").
struct LineStats {
  int64_t count = 0, rendered = 0;
};
LineStats lineStats(std::string_view text) {
  if (text.empty()) return {};
  if (text.back() == '\n') text.remove_suffix(1);
  int64_t breaks = std::count(text.begin(), text.end(), '\n');
  int64_t count = breaks + 1;
  // The line bytes without their separators, plus mark and line feed per line.
  return {count, static_cast<int64_t>(text.size()) - breaks + 2 * count};
}

// One hunk: the steps [start, end) and its header line.
struct Hunk {
  size_t start, end;
  std::string header;
};

// The hunks of a script: changes with three lines of context, joined when at
// most six equal lines lie between them.
std::vector<Hunk> hunks(const std::vector<LineStep>& ops) {
  std::vector<Hunk> out;
  const size_t total = ops.size();
  size_t p = 0;
  while (p < total) {
    while (p < total && ops[p].kind == ' ') ++p;
    if (p >= total) break;
    size_t start = p >= 3 ? p - 3 : 0;
    size_t end = total;
    size_t k = p;
    while (k < total) {
      if (ops[k].kind != ' ') {
        ++k;
        continue;
      }
      size_t run = k;
      while (run < total && ops[run].kind == ' ') ++run;
      size_t len = run - k;
      if (run == total || len > 6) {
        end = std::min(k + 3, total);
        break;
      }
      k = run;
    }
    if (k >= total) end = std::min(end, total);
    int oldCount = 0, newCount = 0;
    for (size_t x = start; x < end; ++x) {
      if (ops[x].kind != '+') ++oldCount;
      if (ops[x].kind != '-') ++newCount;
    }
    int oldStart = oldCount == 0 ? ops[start].ai : ops[start].ai + 1;
    int newStart = newCount == 0 ? ops[start].bi : ops[start].bi + 1;
    out.push_back({start, end,
                   "@@ -" + std::to_string(oldStart) + "," + std::to_string(oldCount) + " +" +
                       std::to_string(newStart) + "," + std::to_string(newCount) + " @@\n"});
    p = end;
  }
  return out;
}

std::string fileHeader(const std::string& path) { return "--- a/" + path + "\n+++ b/" + path + "\n"; }

}  // namespace

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto v : base::LineViews(text)) out.emplace_back(v);
  return out;
}

std::vector<op> diffOps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto steps = base::LineScript(std::vector<std::string_view>(a.begin(), a.end()),
                                std::vector<std::string_view>(b.begin(), b.end()));
  std::vector<op> out;
  out.reserve(steps.size());
  for (const auto& s : steps) out.push_back({s.kind, s.kind == '+' ? b[s.bi] : a[s.ai], s.ai, s.bi});
  return out;
}

std::optional<std::string> UnifiedDiffWithin(const std::string& path, const std::string& oldText,
                                             const std::string& newText, size_t maxBytes) {
  if (oldText == newText) return std::string();
  std::string out = fileHeader(path);
  const auto limit = static_cast<int64_t>(std::min<size_t>(maxBytes, INT64_MAX));
  // Past the table's size guard the diff is every old line removed and every
  // new line added in one hunk: its length is known from the texts alone.
  auto os = lineStats(oldText), ns = lineStats(newText);
  if (base::TooManyLineCells(os.count, ns.count)) {
    std::string head = "@@ -1," + std::to_string(os.count) + " +1," + std::to_string(ns.count) + " @@\n";
    int64_t size = static_cast<int64_t>(out.size() + head.size()) + os.rendered + ns.rendered;
    if (size > limit) return std::nullopt;
  }
  auto a = base::LineViews(oldText), b = base::LineViews(newText);
  auto ops = base::LineScript(a, b);
  auto hs = hunks(ops);
  int64_t size = static_cast<int64_t>(out.size());
  for (const auto& h : hs) {
    size += static_cast<int64_t>(h.header.size());
    for (size_t x = h.start; x < h.end; ++x)
      size += static_cast<int64_t>((ops[x].kind == '+' ? b[ops[x].bi] : a[ops[x].ai]).size()) + 2;
    if (size > limit) return std::nullopt;
  }
  out.reserve(static_cast<size_t>(size));
  for (const auto& h : hs) {
    out += h.header;
    for (size_t x = h.start; x < h.end; ++x) {
      out += ops[x].kind;
      out += ops[x].kind == '+' ? b[ops[x].bi] : a[ops[x].ai];
      out += '\n';
    }
  }
  return out;
}

std::string UnifiedDiff(const std::string& path, const std::string& oldText, const std::string& newText) {
  return *UnifiedDiffWithin(path, oldText, newText, SIZE_MAX);
}

}  // namespace pelmora::local
