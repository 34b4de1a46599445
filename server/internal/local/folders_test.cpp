/*
 * Checks Folders against a real folders.json in a private temporary tree: loading drops paths that
 * are not existing folders, Add appends and saves, Bind and Root follow every entry of a path, and
 * RemoveProject takes paths out of the file. Two Folders objects on one file stand for two copies
 * of the program, and damaged files must be moved aside once.
 */
#include "local/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "local/session.h"
#include "testing/files.h"

namespace pelmora::local {
namespace {

using testing::EnvGuard;
using testing::ModeOf;
using testing::Slurp;
using testing::Spit;

namespace fs = std::filesystem;

// A private HOME and XDG_CONFIG_HOME per test.
class FoldersTest : public ::testing::Test {
 protected:
  // TMPDIR is included because the ConfigDir test clears HOME and falls back to it.
  EnvGuard env_{"HOME", "XDG_CONFIG_HOME", "TMPDIR"};
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/folders_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // This is where the default constructor looks, since ConfigDir is XDG_CONFIG_HOME followed by
    // Pelmora.
    file_ = root_ / "config" / "Pelmora" / "folders.json";
    // Only a, b and c exist; "gone" and "missing" are never created, so they count as unusable.
    for (const char* d : {"a", "b", "c"}) fs::create_directories(root_ / "work" / d);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string work(const char* name) { return (root_ / "work" / name).string(); }

  fs::path root_, home_, file_;
};

TEST_F(FoldersTest, LoadKeepsExistingFoldersInOrderWithoutProjects) {
  // "gone" is dropped and b, a keep their file order; loading binds no project, so ToJSON leaves
  // project_id out.
  Spit(file_, "[\"" + work("b") + "\", \"" + work("gone") + "\", \"" + work("a") + "\"]");
  Folders f;
  EXPECT_EQ(f.file(), file_.string());
  auto list = f.List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].path, work("b"));
  EXPECT_EQ((*list)[1].path, work("a"));
  EXPECT_TRUE((*list)[0].project_id.empty());
  EXPECT_EQ(base::Encode(ToJSON((*list)[0])), "{\"path\":\"" + work("b") + "\"}");
}

// The constructor assigns list_ only when at least one path survives, so both cases give nullopt.
TEST_F(FoldersTest, NeverFilledListIsAbsent) {
  Folders missing;
  EXPECT_FALSE(missing.List().has_value());
  Spit(file_, "[\"" + work("gone") + "\"]");
  Folders allGone;
  EXPECT_FALSE(allGone.List().has_value());
}

TEST_F(FoldersTest, AddWritesIndentedPathsPrivately) {
  Folders f;
  ASSERT_EQ(f.Add(work("a"), "p1"), nullptr);
  ASSERT_EQ(f.Add(work("b"), "p2"), nullptr);
  // Saves trace as [a], then [a,b], then [a,b,a]: update adds only this run's paths missing from
  // the file, and the change appends a again.
  ASSERT_EQ(f.Add(work("a"), "p3"), nullptr);  // same path twice: two entries
  EXPECT_EQ(Slurp(file_), "[\n  \"" + work("a") + "\",\n  \"" + work("b") + "\",\n  \"" + work("a") + "\"\n]");
  EXPECT_EQ(ModeOf(file_), 0600u);
  EXPECT_EQ(ModeOf(file_.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(file_.parent_path().parent_path()), 0700u);
  // No temporary files are left behind: only the list and its lock file.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(file_.parent_path())) names.insert(e.path().filename().string());
  // The lock file taken for each save stays beside the list.
  EXPECT_EQ(names, (std::set<std::string>{"folders.json", "folders.json.lock"}));

  Folder found;
  // Find gives the first entry of a path, so p1 and not p3.
  ASSERT_TRUE(f.Find(work("a"), &found));
  EXPECT_EQ(found.project_id, "p1");
  EXPECT_FALSE(f.Find(work("a") + "/", &found));  // byte-for-byte comparison
  EXPECT_EQ(f.Root("p3").value, work("a"));
  EXPECT_EQ(base::Encode(ToJSON(found)), "{\"path\":\"" + work("a") + "\",\"project_id\":\"p1\"}");
}

TEST_F(FoldersTest, AddRefusesWhatIsNoFolder) {
  Spit(root_ / "work" / "file.txt", "x");
  Folders f;
  for (std::string p : {(root_ / "work" / "file.txt").string(), work("missing")}) {
    base::Error err = f.Add(p, "p");
    EXPECT_EQ(base::CodeOf(err), "not_a_folder") << p;
  }
  // The folder check comes before any save, so no entry and no file appear.
  EXPECT_FALSE(f.List().has_value());
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(FoldersTest, RemoveProjectForgetsOnlyThatProject) {
  Spit(file_, "[\"" + work("a") + "\", \"" + work("b") + "\"]");
  Folders f;
  f.Bind(work("b"), "pb");  // a stays unbound, as after a failed restore

  // Without a project id nothing is removed, not even the unbound entries.
  fs::remove(file_);
  EXPECT_EQ(f.RemoveProject(""), nullptr);
  EXPECT_EQ(f.RemoveProject("unknown"), nullptr);
  EXPECT_FALSE(fs::exists(file_));  // nothing removed: file untouched
  EXPECT_EQ(f.List()->size(), 2u);

  // The file is missing, so the save starts from this run's [a] and erases b.
  EXPECT_EQ(f.RemoveProject("pb"), nullptr);
  EXPECT_EQ(Slurp(file_), "[\n  \"" + work("a") + "\"\n]");

  ASSERT_EQ(f.Add(work("c"), "pc"), nullptr);
  f.Bind(work("a"), "pa");
  EXPECT_EQ(f.RemoveProject("pa"), nullptr);
  EXPECT_EQ(f.RemoveProject("pc"), nullptr);
  // Traced: Add c gives [a,c]; removing pa gives [c]; removing pc gives []. The list stays present
  // but empty.
  EXPECT_EQ(Slurp(file_), "[]");
  ASSERT_TRUE(f.List().has_value());
  EXPECT_TRUE(f.List()->empty());
}

TEST_F(FoldersTest, DamagedFileIsMovedAsideBeforeTheFirstSave) {
  // Covers text that is not JSON, an object instead of an array, and an array with a non-string.
  for (std::string bad : {"not json", "{\"path\":\"/x\"}", "[\"/x\", 3]"}) {
    Spit(file_, bad);
    fs::remove(file_.string() + ".bad");
    Folders f;
    EXPECT_FALSE(f.List().has_value()) << bad;
    EXPECT_EQ(Slurp(file_), bad);  // loading never rewrites it
    // The first save finds the damaged file, moves it to .bad and starts from an empty list.
    ASSERT_EQ(f.Add(work("a"), "p"), nullptr);
    EXPECT_EQ(Slurp(file_.string() + ".bad"), bad);
    EXPECT_EQ(Slurp(file_), "[\n  \"" + work("a") + "\"\n]");
    // The file is now a valid list, so the .bad copy is not overwritten.
    ASSERT_EQ(f.Add(work("b"), "q"), nullptr);  // only the first save moves it aside
    EXPECT_EQ(Slurp(file_.string() + ".bad"), bad);
  }
}

TEST_F(FoldersTest, CopiesSharingTheFileKeepEachOthersFolders) {
  // Two programs of one user (the desktop window and a browser-mode server).
  Folders a, b;
  // Neither object read a file at construction, so each starts empty and each save joins the
  // file's current list: [a], then [a,b], then [a,b,c].
  ASSERT_EQ(a.Add(work("a"), "pa"), nullptr);
  ASSERT_EQ(b.Add(work("b"), "pb"), nullptr);
  ASSERT_EQ(a.Add(work("c"), "pc"), nullptr);
  EXPECT_EQ(Slurp(file_), "[\n  \"" + work("a") + "\",\n  \"" + work("b") + "\",\n  \"" + work("c") + "\"\n]");
  // Each run binds only its own; what the other remembered comes back at the next start.
  EXPECT_EQ(a.List()->size(), 2u);
  EXPECT_EQ(b.Root("pb").value, work("b"));
  // b removes b from the file it reads now, keeping a's a and c.
  ASSERT_EQ(b.RemoveProject("pb"), nullptr);
  EXPECT_EQ(Slurp(file_), "[\n  \"" + work("a") + "\",\n  \"" + work("c") + "\"\n]");
  EXPECT_EQ(Folders().List()->size(), 2u);

  // Both started on a damaged file: the first save keeps it aside, the second
  // joins the list the first wrote instead of putting it aside too.
  Spit(file_, "not json");
  Folders c, d;
  // c moves the damaged file aside and writes [a]; d then reads that valid list and appends b.
  ASSERT_EQ(c.Add(work("a"), "pa"), nullptr);
  ASSERT_EQ(d.Add(work("b"), "pb"), nullptr);
  EXPECT_EQ(Slurp(file_.string() + ".bad"), "not json");
  EXPECT_EQ(Slurp(file_), "[\n  \"" + work("a") + "\",\n  \"" + work("b") + "\"\n]");
}

TEST_F(FoldersTest, BindAndRootFollowEveryEntryOfAPath) {
  Spit(file_, "[\"" + work("a") + "\", \"" + work("b") + "\", \"" + work("a") + "\"]");
  Folders f;
  f.Bind(work("a"), "p1");
  f.Bind(work("b"), "p2");
  EXPECT_EQ(f.Root("p1").value, work("a"));
  EXPECT_EQ(f.Root("p2").value, work("b"));
  // A rebind triggers reindex, which drops p1 and points p3 at index 0.
  f.Bind(work("a"), "p3");  // both entries of a move to p3; p1 has none left
  EXPECT_EQ(f.Root("p3").value, work("a"));
  EXPECT_EQ(f.Root("p1").value, (home_ / "Pelmora").string());
  Folder found;
  ASSERT_TRUE(f.FindBound(work("a"), &found));
  EXPECT_EQ(found.project_id, "p3");
  // Removing index 1 reindexes, so p3 still maps to the first a and the second a becomes list[1].
  ASSERT_EQ(f.RemoveProject("p2"), nullptr);
  EXPECT_EQ(f.Root("p3").value, work("a"));
  EXPECT_FALSE(f.Find(work("b"), nullptr));
  auto list = f.List();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].project_id, "p3");
}

TEST_F(FoldersTest, RootFallsBackToTheDefaultFolder) {
  Folders f;
  ASSERT_EQ(f.Add(work("a"), "pa"), nullptr);
  EXPECT_EQ(f.Root("pa").value, work("a"));
  std::string def = (home_ / "Pelmora").string();
  // Each id misses by_project_, so DefaultRoot recreates the removed folder.
  for (std::string id : {"", "other"}) {
    fs::remove_all(def);
    auto r = f.Root(id);
    ASSERT_EQ(r.err, nullptr);
    EXPECT_EQ(r.value, def);
    EXPECT_TRUE(fs::is_directory(def));
  }
  // Made with mode 0755 whatever the process's umask.
  fs::remove_all(def);
  // The old umask is restored so later tests are unaffected.
  mode_t old = ::umask(077);
  (void)f.Root("");
  ::umask(old);
  EXPECT_EQ(ModeOf(def), 0755u);
  ::setenv("HOME", "", 1);
  auto r = f.Root("");
  EXPECT_EQ(base::Text(r.err), "no home directory");
  EXPECT_TRUE(r.value.empty());
}

// The order traced is XDG_CONFIG_HOME, then HOME/.config, then TMPDIR, each followed by Pelmora.
TEST_F(FoldersTest, ConfigDirFollowsTheUserFolders) {
  EXPECT_EQ(ConfigDir(), (root_ / "config" / "Pelmora").string());
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(ConfigDir(), (home_ / ".config" / "Pelmora").string());
  ::setenv("HOME", "", 1);
  ::setenv("TMPDIR", root_.c_str(), 1);
  EXPECT_EQ(ConfigDir(), (root_ / "Pelmora").string());
  ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace pelmora::local
