#include "local/diff.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace pelmora::local {

namespace {

// One step of an edit script, by position only.
struct Step {
  char kind;  // ' ', '-' or '+'
  int ai, bi;
};

// The lines of text as views into it, split as lines() splits.
std::vector<std::string_view> lineViews(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  if (text.back() == '\n') text.remove_suffix(1);
  size_t pos = 0;
  for (;;) {
    size_t k = text.find('\n', pos);
    if (k == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, k - pos));
    pos = k + 1;
  }
}

// How many lines lines() gives for text, and their bytes rendered one per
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

bool tooManyCells(int64_t n, int64_t m) { return n * m > 4000000; }

// The longest-common-subsequence script of a and b. The common leading and
// trailing lines are trimmed before the table is built: with L(i, j) the
// common-subsequence length of a[i:] and b[j:], and s common trailing lines,
// L(i, j) is the middle's own table plus s inside the middle, m - j or n - i
// once one side has reached the trailing lines, so the walk below reads the
// same values as with the whole table while only the middle is stored.
template <class Line>
std::vector<Step> script(const std::vector<Line>& a, const std::vector<Line>& b) {
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  std::vector<Step> out;
  // The size guard looks at the whole files, before any trimming.
  if (tooManyCells(n, m)) {
    out.reserve(static_cast<size_t>(n) + static_cast<size_t>(m));
    for (int i = 0; i < n; ++i) out.push_back({'-', i, 0});
    for (int j = 0; j < m; ++j) out.push_back({'+', n, j});
    return out;
  }
  out.reserve(static_cast<size_t>(std::max(n, m)));
  int k = 0;
  while (k < n && k < m && a[k] == b[k]) {
    out.push_back({' ', k, k});
    ++k;
  }
  int s = 0;
  while (s < n - k && s < m - k && a[n - 1 - s] == b[m - 1 - s]) ++s;
  const int ea = n - s, eb = m - s;  // the middle is [k, ea) x [k, eb)
  const size_t w = static_cast<size_t>(eb - k) + 1;
  std::vector<uint32_t> t((static_cast<size_t>(ea - k) + 1) * w, static_cast<uint32_t>(s));
  auto cell = [&](int i, int j) -> uint32_t& { return t[static_cast<size_t>(i - k) * w + (j - k)]; };
  for (int i = ea - 1; i >= k; --i)
    for (int j = eb - 1; j >= k; --j)
      cell(i, j) = a[i] == b[j] ? cell(i + 1, j + 1) + 1 : std::max(cell(i + 1, j), cell(i, j + 1));
  auto at = [&](int i, int j) -> uint32_t {
    if (i < ea && j < eb) return cell(i, j);
    if (i >= ea && j >= eb) return static_cast<uint32_t>(std::min(n - i, m - j));
    return static_cast<uint32_t>(j >= eb ? m - j : n - i);
  };
  int i = k, j = k;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back({' ', i, j});
      ++i, ++j;
    } else if (at(i, j + 1) > at(i + 1, j)) {
      out.push_back({'+', i, j});
      ++j;
    } else {
      out.push_back({'-', i, j});
      ++i;
    }
  }
  for (; i < n; ++i) out.push_back({'-', i, j});
  for (; j < m; ++j) out.push_back({'+', n, j});
  return out;
}

// One hunk: the steps [start, end) and its header line.
struct Hunk {
  size_t start, end;
  std::string header;
};

// The hunks of a script: changes with three lines of context, joined when at
// most six equal lines lie between them.
std::vector<Hunk> hunks(const std::vector<Step>& ops) {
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
  for (auto v : lineViews(text)) out.emplace_back(v);
  return out;
}

std::vector<op> diffOps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  auto steps = script(a, b);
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
  if (tooManyCells(os.count, ns.count)) {
    std::string head = "@@ -1," + std::to_string(os.count) + " +1," + std::to_string(ns.count) + " @@\n";
    int64_t size = static_cast<int64_t>(out.size() + head.size()) + os.rendered + ns.rendered;
    if (size > limit) return std::nullopt;
  }
  auto a = lineViews(oldText), b = lineViews(newText);
  auto ops = script(a, b);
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
