#include "local/diff.h"

#include <gtest/gtest.h>

namespace pelmora::local {
namespace {

std::string numbered(int from, int to, const std::string& prefix = "l") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST(UnifiedDiff, Cases) {
  struct Case {
    const char* name;
    std::string oldText, newText, want;
  } cases[] = {
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"only final newline", "x\n", "x", "--- a/p\n+++ b/p\n"},
      {"added", "", "a\nb\n", "--- a/p\n+++ b/p\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"removed", "a\nb\n", "", "--- a/p\n+++ b/p\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"middle replaced", "a\nb\nc\n", "a\nx\nc\n", "--- a/p\n+++ b/p\n@@ -1,3 +1,3 @@\n a\n-b\n+x\n c\n"},
      {"crlf kept", "a\r\nb\r\n", "a\r\nc\r\n", "--- a/p\n+++ b/p\n@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"},
      {"line ends changed", "a\nb\n", "a\r\nb\r\n", "--- a/p\n+++ b/p\n@@ -1,2 +1,2 @@\n-a\n-b\n+a\r\n+b\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnifiedDiff("p", c.oldText, c.newText), c.want) << c.name;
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
    if (l.rfind("@@", 0) == 0) ++hunks;
    else if (l.rfind("---", 0) == 0 || l.rfind("+++", 0) == 0) continue;
    else if (l[0] == '-') ++minus;
    else if (l[0] == '+') ++plus;
  }
  EXPECT_EQ(hunks, 1u);
  EXPECT_EQ(minus, 2001u);
  EXPECT_EQ(plus, 2000u);
}

}  // namespace
}  // namespace pelmora::local
