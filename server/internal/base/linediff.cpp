#include "base/linediff.h"

#include <algorithm>

namespace pelmora::base {

std::vector<std::string_view> LineViews(std::string_view text) {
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

bool TooManyLineCells(int64_t n, int64_t m) { return n * m > 4000000; }

// The common leading and trailing lines are trimmed before the table is
// built: with L(i, j) the common-subsequence length of a[i:] and b[j:], and s
// common trailing lines, L(i, j) is the middle's own table plus s inside the
// middle, m - j or n - i once one side has reached the trailing lines, so the
// walk below reads the same values as with the whole table while only the
// middle is stored.
std::vector<LineStep> LineScript(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  std::vector<LineStep> out;
  // The size guard looks at the whole texts, before any trimming.
  if (TooManyLineCells(n, m)) {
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

}  // namespace pelmora::base
