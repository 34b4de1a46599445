#include "agent/memory_diff.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace pelmora::agent {
namespace {

std::string lines(int from, int to, const std::string& prefix = "") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(MemoryDiffTest, SplitLines) {
  using V = std::vector<std::string>;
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
    std::string oldText, newText, want;
  } cases[] = {
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"both empty", "", "", ""},
      {"trailing break only", "a", "a\n", ""},
      {"new file", "", "x\ny\n", "@@ -1,0 +1,2 @@\n+x\n+y"},
      {"deleted file", "a\nb\nc\n", "", "@@ -1,3 +1,0 @@\n-a\n-b\n-c"},
      {"one line replaced", "a", "b", "@@ -1,1 +1,1 @@\n-a\n+b"},
      {"middle change", "a\nb\nc\nd\ne\nf\ng\n", "a\nb\nc\nD\ne\nf\ng\n",
       "@@ -2,5 +2,5 @@\n b\n c\n-d\n+D\n e\n f"},
      {"append", "a\nb\nc\nd\n", "a\nb\nc\nd\ne\n", "@@ -3,2 +3,3 @@\n c\n d\n+e"},
      {"insert at top", "a\nb\nc\nd\n", "z\na\nb\nc\nd\n", "@@ -1,2 +1,3 @@\n+z\n a\n b"},
      // Lines 1 and 6 changed: four unchanged lines between them share one hunk.
      {"four between", lines(1, 10), "X\n" + lines(2, 5) + "Y\n" + lines(7, 10),
       "@@ -1,8 +1,8 @@\n-1\n+X\n 2\n 3\n 4\n 5\n-6\n+Y\n 7\n 8"},
      // Lines 1 and 7 changed: five unchanged lines between them split the hunks.
      {"five between", lines(1, 10), "X\n" + lines(2, 6) + "Y\n" + lines(8, 10),
       "@@ -1,3 +1,3 @@\n-1\n+X\n 2\n 3\n@@ -5,5 +5,5 @@\n 5\n 6\n-7\n+Y\n 8\n 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineDiff(c.oldText, c.newText), c.want) << c.name;
}

TEST(MemoryDiffTest, LargeTextsFallBackToAPlainList) {
  // 2001 x 2000 lines is over the comparison limit: every old line, then every new one.
  const std::string a = lines(1, 2001, "a"), b = lines(1, 2000, "a");
  const std::string d = lineDiff(a, b);
  EXPECT_EQ(d.rfind("-a1\n-a2\n", 0), 0u);
  EXPECT_EQ(d.find("@@"), std::string::npos);
  EXPECT_NE(d.find("-a2001\n+a1\n"), std::string::npos);
  EXPECT_EQ(d.substr(d.size() - 6), "+a2000");
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 4000);

  // 2000 x 2000 lines is still compared: one changed line gives one small hunk.
  std::string c = b;
  c.replace(c.find("a1000\n"), 6, "b1000\n");
  EXPECT_EQ(lineDiff(b, c), "@@ -998,5 +998,5 @@\n a998\n a999\n-a1000\n+b1000\n a1001\n a1002");
}

}  // namespace
}  // namespace pelmora::agent
