#include "local/diff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "testing/line_edits.h"

namespace pelmora::local {
namespace {

std::string numbered(int from, int to, const std::string& prefix = "l") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

// The edit script as it was computed before the common leading lines were
// skipped: the whole table, kept here to check that the output never changes.
std::vector<op> tableOps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
  std::vector<op> out;
  if (static_cast<int64_t>(n) * m > 4000000) {
    for (int i = 0; i < n; ++i) out.push_back({'-', a[i], i, 0});
    for (int j = 0; j < m; ++j) out.push_back({'+', b[j], n, j});
    return out;
  }
  const size_t w = static_cast<size_t>(m) + 1;
  std::vector<uint32_t> t((static_cast<size_t>(n) + 1) * w, 0);
  auto at = [&](int i, int j) -> uint32_t& { return t[static_cast<size_t>(i) * w + j]; };
  for (int i = n - 1; i >= 0; --i)
    for (int j = m - 1; j >= 0; --j)
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  int i = 0, j = 0;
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

std::string show(const std::vector<op>& ops) {
  std::string s;
  for (const auto& o : ops) s += o.kind + o.text + "@" + std::to_string(o.ai) + "," + std::to_string(o.bi) + "\n";
  return s;
}

TEST(UnifiedDiff, SkippingCommonLeadingLinesChangesNothing) {
  std::string big = numbered(1, 2000), bigEdited = big;
  bigEdited.replace(bigEdited.find("l1000\n"), 6, "L1000\n");
  struct Case {
    std::string old_text, new_text;
  } cases[] = {
      {"", "a\nb\n"},
      {"a\nb\n", ""},
      {"a\nb\n", "a\nb\nc\n"},
      {"a\nb\nc\n", "a\nb\n"},
      {"a\nb\nc\n", "x\nb\nc\n"},
      {"a\nb\nc\n", "a\nb\nx\n"},
      {"x\nx\nx\n", "x\nx\n"},
      {"x\nx\n", "x\nx\nx\n"},
      {"a\na\nb\na\n", "a\na\na\nb\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\nb", "a\nb\n"},
      {big, bigEdited},                        // 2,000 x 2,000: still the table
      {numbered(1, 2001), numbered(1, 2000)},  // over the guard on the whole counts, though 2,000 lines are common
      // Common trailing lines that also occur in the middle: the walk must
      // still match them where the whole table does.
      {"z\nx\ny\nx\n", "x\n"},
      {"x\n", "z\nx\ny\nx\n"},
      {"a\nx\nb\nx\nx\n", "x\nx\n"},
      {"p\nx\nq\nx\n", "p\nq\nx\nx\n"},
      {"x\nx\nx\n", "y\nx\nx\n"},
      {numbered(1, 1500), numbered(1, 700) + numbered(1, 3) + numbered(701, 1500)},  // inserted copies of lines
  };
  for (const auto& c : cases) {
    auto a = lines(c.old_text), b = lines(c.new_text);
    EXPECT_EQ(show(diffOps(a, b)), show(tableOps(a, b))) << c.old_text << "|" << c.new_text;
  }
  // The whole-file fallback is decided before trimming: one line added at the end of 2,000.
  auto plain = diffOps(lines(numbered(1, 2001)), lines(numbered(1, 2000)));
  EXPECT_EQ(plain.front().kind, '-');
  EXPECT_EQ(plain.size(), 4001u);

  // Random edits of texts made of few distinct lines, so that many alignments tie.
  std::mt19937 rng(17);
  for (int round = 0; round < 3000; ++round) {
    auto [a, b] = pelmora::testing::RandomLineEdit(rng);
    ASSERT_EQ(show(diffOps(a, b)), show(tableOps(a, b))) << "round " << round;
  }
}

TEST(UnifiedDiff, Cases) {
  struct Case {
    const char* name;
    std::string old_text, new_text, want;
  } cases[] = {
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"only final newline", "x\n", "x", "--- a/p\n+++ b/p\n"},
      {"added", "", "a\nb\n", "--- a/p\n+++ b/p\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"removed", "a\nb\n", "", "--- a/p\n+++ b/p\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"middle replaced", "a\nb\nc\n", "a\nx\nc\n", "--- a/p\n+++ b/p\n@@ -1,3 +1,3 @@\n a\n-b\n+x\n c\n"},
      {"crlf kept", "a\r\nb\r\n", "a\r\nc\r\n", "--- a/p\n+++ b/p\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"},
      {"line ends changed", "a\nb\n", "a\r\nb\r\n", "--- a/p\n+++ b/p\n@@ -1,2 +1,2 @@\n-a\n-b\n+a\r\n+b\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnifiedDiff("p", c.old_text, c.new_text), c.want) << c.name;
}

TEST(UnifiedDiff, NearbyChangesShareAHunkFarOnesDoNot) {
  // Changes at line 1 and after a gap of six equal lines: one hunk.
  std::string six = "x\n" + numbered(1, 6) + "y\n";
  std::string sixNew = "X\n" + numbered(1, 6) + "Y\n";
  std::string d = UnifiedDiff("f", six, sixNew);
  EXPECT_EQ(d, "--- a/f\n+++ b/f\n@@ -1,8 +1,8 @@\n-x\n+X\n l1\n l2\n l3\n l4\n l5\n l6\n-y\n+Y\n");
  // Seven equal lines between them: two hunks with three lines of context at the gap.
  std::string seven = "x\n" + numbered(1, 7) + "y\n";
  std::string sevenNew = "X\n" + numbered(1, 7) + "Y\n";
  EXPECT_EQ(UnifiedDiff("f", seven, sevenNew),
            "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-x\n+X\n l1\n l2\n l3\n@@ -6,4 +6,4 @@\n l5\n l6\n l7\n-y\n+Y\n");
}

TEST(UnifiedDiff, SizeGuardFallsBackToPlainForm) {
  // 2000 x 2000 lines is exactly the limit: the table finds the one change.
  std::string a = numbered(1, 2000), b = a;
  b.replace(b.find("l1000\n"), 6, "changed\n");
  std::string d = UnifiedDiff("f", a, b);
  EXPECT_NE(d.find("@@ -997,7 +997,7 @@\n"), std::string::npos) << d.substr(0, 200);
  // One more old line: every old line removed, every new line added, in one hunk.
  std::string bigger = numbered(1, 2001);
  d = UnifiedDiff("f", bigger, b);
  EXPECT_EQ(d.rfind("--- a/f\n+++ b/f\n@@ -1,2001 +1,2000 @@\n-l1\n-l2\n", 0), 0u);
  size_t minus = 0, plus = 0, hunks = 0;
  for (auto& l : lines(d)) {
    if (l.starts_with("@@"))
      ++hunks;
    else if (l.starts_with("---") || l.starts_with("+++"))
      continue;
    else if (l[0] == '-')
      ++minus;
    else if (l[0] == '+')
      ++plus;
  }
  EXPECT_EQ(hunks, 1u);
  EXPECT_EQ(minus, 2001u);
  EXPECT_EQ(plus, 2000u);
}

TEST(UnifiedDiff, WithinALimitIsTheSameDiffOrNone) {
  std::string big = numbered(1, 2000), bigEdited = big;
  bigEdited.replace(bigEdited.find("l1000\n"), 6, "L1000\n");
  std::string shortLines;  // 3,000 x 3,000 lines: the whole-file form, yet small
  for (int i = 0; i < 3000; ++i) shortLines += static_cast<char>('a' + i % 26) + std::string("\n");
  std::string shortEdited = "X\n" + shortLines.substr(2);
  std::string wide;  // 1,000 lines of 1 KB rewritten: the table's diff is large
  for (int i = 0; i < 1000; ++i) wide += std::string(1000, static_cast<char>('a' + i % 26)) + "\n";
  std::string wideEdited = wide;
  for (size_t i = 0; i < wideEdited.size(); i += 1001) wideEdited[i] = 'Z';
  std::string huge;  // about 4 MB of short lines with its first byte changed: the whole-file form
  for (int i = 0; huge.size() < (4u << 20); ++i) huge += "line " + std::to_string(i) + "\n";
  std::string hugeEdited = "X" + huge.substr(1);
  struct Case {
    const char* name;
    std::string old_text, new_text;
  } cases[] = {
      {"equal", "a\n", "a\n"},
      {"one change in 2,000 lines", big, bigEdited},
      {"whole-file form, small", shortLines, shortEdited},
      {"created", "", wide},
      {"removed", wide, ""},
      {"every line changed", wide, wideEdited},
      {"whole-file form, 4 MB", huge, hugeEdited},
  };
  for (const auto& c : cases) {
    std::string full = UnifiedDiff("p", c.old_text, c.new_text);
    for (size_t limit : {full.size(), full.size() - (full.empty() ? 0 : 1), size_t{524288}}) {
      auto within = UnifiedDiffWithin("p", c.old_text, c.new_text, limit);
      if (full.size() <= limit) {
        ASSERT_TRUE(within.has_value()) << c.name << " limit " << limit;
        EXPECT_EQ(*within, full) << c.name << " limit " << limit;
      } else {
        EXPECT_FALSE(within.has_value()) << c.name << " limit " << limit;
      }
    }
  }
}

}  // namespace
}  // namespace pelmora::local
