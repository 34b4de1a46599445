#include "local/diff.h"

#include <algorithm>
#include <cstdint>

namespace pelmora::local {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t end = text.size();
  if (text[end - 1] == '\n') --end;
  size_t pos = 0;
  for (;;) {
    size_t k = text.find('\n', pos);
    if (k == std::string::npos || k >= end) {
      out.push_back(text.substr(pos, end - pos));
      return out;
    }
    out.push_back(text.substr(pos, k - pos));
    pos = k + 1;
  }
}

std::vector<op> diffOps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  std::vector<op> out;
  // The size guard looks at the whole files, before any trimming.
  if (static_cast<int64_t>(n) * m > 4000000) {
    out.reserve(static_cast<size_t>(n) + static_cast<size_t>(m));
    for (int i = 0; i < n; ++i) out.push_back({'-', a[i], i, 0});
    for (int j = 0; j < m; ++j) out.push_back({'+', b[j], n, j});
    return out;
  }
  // Common leading lines are walked diagonally whatever the table says, and the
  // table's entries past them depend only on the lines after them: build the
  // table for the rest alone.
  int k = 0;
  while (k < n && k < m && a[k] == b[k]) {
    out.push_back({' ', a[k], k, k});
    ++k;
  }
  const int rn = n - k, rm = m - k;
  const size_t w = static_cast<size_t>(rm) + 1;
  std::vector<uint32_t> t((static_cast<size_t>(rn) + 1) * w, 0);
  auto at = [&](int i, int j) -> uint32_t& { return t[static_cast<size_t>(i - k) * w + (j - k)]; };
  for (int i = n - 1; i >= k; --i)
    for (int j = m - 1; j >= k; --j)
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  int i = k, j = k;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back({' ', a[i], i, j});
      ++i, ++j;
    } else if (at(i, j + 1) > at(i + 1, j)) {
      out.push_back({'+', b[j], i, j});
      ++j;
    } else {
      out.push_back({'-', a[i], i, j});
      ++i;
    }
  }
  for (; i < n; ++i) out.push_back({'-', a[i], i, j});
  for (; j < m; ++j) out.push_back({'+', b[j], n, j});
  return out;
}

std::string UnifiedDiff(const std::string& path, const std::string& oldText, const std::string& newText) {
  if (oldText == newText) return "";
  auto ops = diffOps(lines(oldText), lines(newText));
  std::string out = "--- a/" + path + "\n+++ b/" + path + "\n";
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
    out += "@@ -" + std::to_string(oldStart) + "," + std::to_string(oldCount) + " +" + std::to_string(newStart) +
           "," + std::to_string(newCount) + " @@\n";
    for (size_t x = start; x < end; ++x) {
      out += ops[x].kind;
      out += ops[x].text;
      out += '\n';
    }
    p = end;
  }
  return out;
}

}  // namespace pelmora::local
