/*
 * Tests the lexical path helpers and Resolve: Clean and within are checked against fixed tables,
 * and Resolve is checked against real temporary folders. The first Resolve test covers tool paths
 * that map into the root and paths that leave it. The second creates symbolic links that point
 * outside, that dangle, that chain or that loop. It checks that each of these is refused, while a
 * link that stays inside the root, or a root that is itself reached through a link, is accepted.
 */
#include "local/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testing/files.h"

namespace pelmora::local {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// "a/../.." shows the unrooted case: "a" is pushed, the first ".." pops it, and the second finds
// the list empty and keeps "..". In "/a/b/../../.." the path is rooted, so the extra ".." is
// dropped and "/" remains.
TEST(Clean, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"/a//b/./c/", "/a/b/c"}, {"/a/b/../../..", "/"}, {"a/../..", ".."}, {"", "."}, {"/", "/"}};
  for (auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

TEST(Within, Containment) {
  EXPECT_TRUE(within("/proj", "/proj"));
  EXPECT_TRUE(within("/proj/", "/proj/x/y"));
  // "/project" starts with "/proj", but the character after the prefix is 'j', not '/', so it is
  // not inside.
  EXPECT_FALSE(within("/proj", "/project"));
  EXPECT_FALSE(within("/proj", "/"));
  EXPECT_FALSE(within("/proj", "/Proj/x"));  // case-sensitive here
  // A relative path has no leading '/' after cleaning, so within rejects it before comparing.
  EXPECT_FALSE(within("/proj", "relative"));
}

TEST(Resolve, PathsInsideAndOutside) {
  TempDir root("pelmora-paths"), outside("pelmora-paths");
  const std::string& r = root.path;
  struct Case {
    std::string in;
    std::string want;  // empty: outside_folder
  } cases[] = {
      {"", r},
      {"/workspace", r},
      {"  /workspace  ", r},
      {"/workspace/src/a.ts", r + "/src/a.ts"},
      {"src/a.ts", r + "/src/a.ts"},
      {"./src/../src//a.ts", r + "/src/a.ts"},
      {r + "/x", r + "/x"},
      {"../x", ""},
      {"a/../../x", ""},
      {"/workspace/../x", ""},
      {"/tmp/x", ""},
      {outside.path, ""},
  };
  // "/workspace/../x" becomes root + "/../x", which cleans to a sibling of root; "/tmp/x" and
  // outside.path are absolute and taken as they are, so both fail the lexical check.
  for (const auto& c : cases) {
    auto got = Resolve(r, c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(base::Is(got.err, ErrOutsideFolder)) << c.in;
      EXPECT_EQ(base::CodeOf(got.err), "outside_folder") << c.in;
    } else {
      EXPECT_FALSE(got.err) << c.in << ": " << base::Text(got.err);
      EXPECT_EQ(got.value, c.want) << c.in;
    }
  }
}

// In "out/new/deeper/file", lstat fails up to "out", whose realpath lies outside. "dangle" and
// "chain" fail realpath, so their link text is read and followed. "loop1/x" recurses until the
// depth limit gives "", which Resolve reports as outside.
TEST(Resolve, SymbolicLinksThatLeaveTheFolder) {
  TempDir root("pelmora-paths"), outside("pelmora-paths");
  const std::string& r = root.path;
  fs::create_directory(r + "/inner");
  fs::create_directory_symlink(outside.path, r + "/out");          // a folder outside
  fs::create_directory_symlink(r + "/inner", r + "/in");           // a folder inside
  fs::create_symlink(outside.path + "/later.txt", r + "/dangle");  // target does not exist yet
  fs::create_symlink(r + "/dangle", r + "/chain");                 // link to that link
  fs::create_symlink("loop2", r + "/loop1");
  fs::create_symlink("loop1", r + "/loop2");
  for (const char* p : {"out", "out/x.txt", "out/new/deeper/file", "dangle", "chain", "loop1/x"}) {
    auto got = Resolve(r, p);
    EXPECT_TRUE(base::Is(got.err, ErrOutsideFolder)) << p << " resolved to " << got.value;
  }
  auto in = Resolve(r, "in/new.txt");
  ASSERT_FALSE(in.err) << base::Text(in.err);
  EXPECT_EQ(in.value, r + "/in/new.txt");  // cleaned, not link-resolved
  // A root that is itself reached through a link still works.
  TempDir holder("pelmora-paths");
  fs::create_directory_symlink(r, holder.path + "/root-link");
  // The cleaned path stays under the link lexically, and both it and the root resolve through the
  // same link, so the real paths still nest.
  auto via = Resolve(holder.path + "/root-link", "inner/a");
  EXPECT_FALSE(via.err) << base::Text(via.err);
}

}  // namespace
}  // namespace pelmora::local
