/*
 * Checks lineDiff against tableDiff, a full longest-common-subsequence reference, on fixed cases
 * and on 3,000 random edits. It then pins splitLines results, exact hunk texts and the large-text
 * fallback. tableDiff builds hunks the same way lineDiff does, so any difference comes from the
 * edit script or the size guard.
 */
#include "agent/memory/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>

#include "testing/line_edits.h"

namespace pelmora::agent {
namespace {

// lines(1, 3) is "1\n2\n3\n", and a prefix goes before each number: lines(1, 2, "a") is
// "a1\na2\n".
std::string lines(int from, int to, const std::string& prefix = "") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// The diff as it was computed before the common leading lines were skipped
// (the whole table), kept here to check that the output never changes.
std::string tableDiff(const std::string& oldText, const std::string& newText) {
  if (oldText == newText) return "";
  const std::vector<std::string> a = splitLines(oldText), b = splitLines(newText);
  const size_t n = a.size(), m = b.size();
  std::string out;
  auto add = [&out](char op, const std::string& text) {
    if (!out.empty()) out += '\n';
    out += op;
    out += text;
  };
  // 4,000,000 is 2,000 × 2,000 cells, so 2,000 × 2,000 lines are compared and 2,001 × 2,000 fall
  // back. The product is taken in 64 bits.
  if (static_cast<uint64_t>(n) * static_cast<uint64_t>(m) > 4000000) {
    for (const auto& l : a) add('-', l);
    for (const auto& l : b) add('+', l);
    return out;
  }
  const size_t w = m + 1;
  // L[i * w + j] holds the length of the longest common subsequence of a[i..] and b[j..]. The
  // extra last row and column stay 0, and the table is filled from the bottom right.
  std::vector<uint32_t> L((n + 1) * w, 0);
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      L[i * w + j] = a[i] == b[j] ? L[(i + 1) * w + j + 1] + 1 : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
  std::vector<std::pair<char, const std::string*>> walk;
  size_t i = 0, j = 0;
  // Equal lines are kept at once. Otherwise a new line is added only when dropping the old line
  // would lose common lines, so ties remove first and a replaced line comes out as "-" then "+".
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      walk.push_back({' ', &a[i]});
      ++i, ++j;
    } else if (L[(i + 1) * w + j] < L[i * w + j + 1]) {
      walk.push_back({'+', &b[j++]});
    } else {
      walk.push_back({'-', &a[i++]});
    }
  }
  // Whichever side is left over is all removed or all added.
  for (; i < n; ++i) walk.push_back({'-', &a[i]});
  for (; j < m; ++j) walk.push_back({'+', &b[j]});
  const size_t c = walk.size();
  std::vector<bool> marked(c, false);
  for (size_t k = 0; k < c; ++k) {
    if (walk[k].first == ' ') continue;
    size_t lo = k >= 2 ? k - 2 : 0, hi = std::min(c - 1, k + 2);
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
      if (walk[end].first != '+') ++oc;
      if (walk[end].first != '-') ++nc;
      ++end;
    }
    char hdr[96];
    std::snprintf(hdr, sizeof hdr, "@@ -%zu,%zu +%zu,%zu @@", o, oc, p, nc);
    if (!out.empty()) out += '\n';
    out += hdr;
    for (; k < end; ++k) add(walk[k].first, *walk[k].second);
    o += oc, p += nc;
  }
  return out;
}

TEST(MemoryDiffTest, SkippingCommonLeadingLinesChangesNothing) {
  std::string big = lines(1, 2000), bigEdited = big;
  bigEdited.replace(bigEdited.find("\n1000\n") + 1, 5, "X000\n");
  struct Case {
    std::string old_text, new_text;
  } cases[] = {
      {"", "x\ny\n"},
      {"a\nb\nc", ""},
      {"a\nb\n", "a\nb\nc\n"},
      {"a\nb\nc\n", "a\nb\n"},
      {"a\nb\nc", "x\nb\nc"},
      {"a\nb\nc", "a\nb\nx"},
      {"x\nx\nx", "x\nx"},
      {"x\nx", "x\nx\nx"},
      {"a\na\nb\na", "a\na\na\nb"},
      {"a", "a\n"},
      {"a\r\nb", "a\nb"},
      {big, bigEdited},                  // 2,000 x 2,000: still the table
      {lines(1, 2001), lines(1, 2000)},  // over the limit on the whole counts, though 2,000 lines are common
  };
  for (const auto& c : cases)
    EXPECT_EQ(lineDiff(c.old_text, c.new_text), tableDiff(c.old_text, c.new_text)) << c.old_text;
  // Although 2,000 leading lines are common, the limit applies to the whole line counts, so the
  // output opens with plain removals rather than a hunk header.
  EXPECT_EQ(lineDiff(lines(1, 2001), lines(1, 2000)).rfind("-1\n-2\n", 0), 0u);

  // The fixed seed makes a failing round reproducible. pick(2) decides for each text whether it
  // ends with a line break.
  std::mt19937 rng(29);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Puts "\n" between lines and, when asked, one after the last; an empty list stays empty either
  // way.
  auto join = [](const std::vector<std::string>& v, bool finalBreak) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "\n" : "") + v[i];
    return s + (finalBreak && !v.empty() ? "\n" : "");
  };
  for (int round = 0; round < 3000; ++round) {
    auto [a, b] = pelmora::testing::RandomLineEdit(rng);
    std::string oldText = join(a, pick(2)), newText = join(b, pick(2));
    ASSERT_EQ(lineDiff(oldText, newText), tableDiff(oldText, newText)) << "round " << round;
  }
}

TEST(MemoryDiffTest, SplitLines) {
  using V = std::vector<std::string>;
  // Only one trailing break is dropped: "a\n\n" keeps an empty second line, and "\n" is one empty
  // line.
  EXPECT_EQ(splitLines(""), V{});
  EXPECT_EQ(splitLines("a"), V{"a"});
  EXPECT_EQ(splitLines("a\n"), V{"a"});
  EXPECT_EQ(splitLines("a\n\n"), (V{"a", ""}));
  EXPECT_EQ(splitLines("\n"), V{""});
  EXPECT_EQ(splitLines("a\r\nb"), (V{"a\r", "b"}));
}

TEST(MemoryDiffTest, Hunks) {
  struct Case {
    const char* name;
    std::string old_text, new_text, want;
  } cases[] = {
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"both empty", "", "", ""},
      {"trailing break only", "a", "a\n", ""},
      {"new file", "", "x\ny\n", "@@ -1,0 +1,2 @@\n+x\n+y"},
      {"deleted file", "a\nb\nc\n", "", "@@ -1,3 +1,0 @@\n-a\n-b\n-c"},
      {"one line replaced", "a", "b", "@@ -1,1 +1,1 @@\n-a\n+b"},
      {"middle change", "a\nb\nc\nd\ne\nf\ng\n", "a\nb\nc\nD\ne\nf\ng\n", "@@ -2,5 +2,5 @@\n b\n c\n-d\n+D\n e\n f"},
      {"append", "a\nb\nc\nd\n", "a\nb\nc\nd\ne\n", "@@ -3,2 +3,3 @@\n c\n d\n+e"},
      {"insert at top", "a\nb\nc\nd\n", "z\na\nb\nc\nd\n", "@@ -1,2 +1,3 @@\n+z\n a\n b"},
      // Lines 1 and 6 changed: four unchanged lines between them share one hunk.
      {"four between", lines(1, 10), "X\n" + lines(2, 5) + "Y\n" + lines(7, 10),
       "@@ -1,8 +1,8 @@\n-1\n+X\n 2\n 3\n 4\n 5\n-6\n+Y\n 7\n 8"},
      // Lines 1 and 7 changed: five unchanged lines between them split the hunks.
      {"five between", lines(1, 10), "X\n" + lines(2, 6) + "Y\n" + lines(8, 10),
       "@@ -1,3 +1,3 @@\n-1\n+X\n 2\n 3\n@@ -5,5 +5,5 @@\n 5\n 6\n-7\n+Y\n 8\n 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineDiff(c.old_text, c.new_text), c.want) << c.name;
}

TEST(MemoryDiffTest, LargeTextsFallBackToAPlainList) {
  // 2001 x 2000 lines is over the comparison limit: every old line, then every new one.
  const std::string a = lines(1, 2001, "a"), b = lines(1, 2000, "a");
  const std::string d = lineDiff(a, b);
  EXPECT_EQ(d.rfind("-a1\n-a2\n", 0), 0u);
  EXPECT_EQ(d.find("@@"), std::string::npos);
  EXPECT_NE(d.find("-a2001\n+a1\n"), std::string::npos);
  EXPECT_EQ(d.substr(d.size() - 6), "+a2000");
  // The 2,001 removed and 2,000 added lines are joined by 4,000 line breaks, with none after the
  // last.
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 4000);

  // 2000 x 2000 lines is still compared: one changed line gives one small hunk.
  std::string c = b;
  c.replace(c.find("a1000\n"), 6, "b1000\n");
  EXPECT_EQ(lineDiff(b, c), "@@ -998,5 +998,5 @@\n a998\n a999\n-a1000\n+b1000\n a1001\n a1002");
}

}  // namespace
}  // namespace pelmora::agent
