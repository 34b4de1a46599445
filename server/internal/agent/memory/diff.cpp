#include "agent/memory/diff.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace pelmora::agent {

namespace {
constexpr uint64_t kMaxCells = 4000000;
constexpr size_t kContext = 2;

struct line {
  char op;
  const std::string* text;
};
}  // namespace

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::string s = text;
  if (s.back() == '\n') s.pop_back();
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string lineDiff(const std::string& oldText, const std::string& newText) {
  if (oldText == newText) return "";
  const std::vector<std::string> a = splitLines(oldText), b = splitLines(newText);
  const size_t n = a.size(), m = b.size();
  std::string out;
  auto add = [&out](char op, const std::string& text) {
    if (!out.empty()) out += '\n';
    out += op;
    out += text;
  };
  if (static_cast<uint64_t>(n) * static_cast<uint64_t>(m) > kMaxCells) {
    for (const auto& l : a) add('-', l);
    for (const auto& l : b) add('+', l);
    return out;
  }
  // Common leading lines are walked diagonally whatever the table says, and the
  // table's entries past them depend only on the lines after them: build the
  // table for the rest alone (the size guard above still saw the whole texts).
  std::vector<line> walk;
  size_t k = 0;
  while (k < n && k < m && a[k] == b[k]) walk.push_back({' ', &a[k++]});
  // L[i][j]: longest common subsequence of a[i:] and b[j:], stored from row and column k.
  const size_t w = m - k + 1;
  std::vector<uint32_t> L((n - k + 1) * w, 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return L[(i - k) * w + (j - k)]; };
  for (size_t i = n; i-- > k;)
    for (size_t j = m; j-- > k;) at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  size_t i = k, j = k;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      walk.push_back({' ', &a[i]});
      ++i, ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      walk.push_back({'+', &b[j++]});
    } else {
      walk.push_back({'-', &a[i++]});
    }
  }
  for (; i < n; ++i) walk.push_back({'-', &a[i]});
  for (; j < m; ++j) walk.push_back({'+', &b[j]});

  const size_t c = walk.size();
  std::vector<bool> marked(c, false);
  for (size_t k = 0; k < c; ++k) {
    if (walk[k].op == ' ') continue;
    size_t lo = k >= kContext ? k - kContext : 0, hi = std::min(c - 1, k + kContext);
    for (size_t x = lo; x <= hi; ++x) marked[x] = true;
  }
  size_t o = 1, p = 1;
  for (size_t k = 0; k < c;) {
    if (!marked[k]) {
      ++o, ++p, ++k;
      continue;
    }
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
    for (; k < end; ++k) add(walk[k].op, *walk[k].text);
    o += oc, p += nc;
  }
  return out;
}

}  // namespace pelmora::agent
