#include "sandbox/git.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "sandbox/client.h"
#include "sandbox/routes.h"
#include "sandbox/tools.h"
#include "testing/eventually.h"
#include "testing/fake_sandbox.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/scripted_model.h"

namespace pelmora::sandbox {
namespace {

namespace fs = std::filesystem;
using base::Json;

// ---- quoting ----

TEST(GitScripts, QuotingRoundTripsEveryByteThroughSh) {
  std::string all;
  for (int b = 1; b <= 255; ++b) all += static_cast<char>(b);
  std::vector<std::string> args = {all, "'", "it's", "''a'''", "", "$(id) `id` \\ \" ; *"};
  for (int b = 1; b <= 255; ++b) args.push_back(std::string(1, static_cast<char>(b)));
  // Length-prefixed, so that every byte and every empty argument shows.
  std::string s = script("for a; do printf '%d:%s|' \"${#a}\" \"$a\"; done", args);
  testing::Child sh("/bin/sh", {"-c", s}, {{"LC_ALL", "C"}});
  std::string got = sh.ReadAll();
  EXPECT_EQ(sh.Wait(), 0);
  std::string want;
  for (auto& a : args) want += std::to_string(a.size()) + ":" + a + "|";
  EXPECT_EQ(got, want);
  EXPECT_EQ(script("echo", {}), "set -- \necho");
  EXPECT_EQ(shellQuote("a'b"), "'a'\\''b'");
}

TEST(GitScripts, ClaimsOncePerTurnAndForgetsTheOldest) {
  Checkpoints c;
  EXPECT_TRUE(c.claim("t0"));
  EXPECT_FALSE(c.claim("t0"));
  for (size_t i = 1; i < kMaxClaims; ++i) ASSERT_TRUE(c.claim("t" + std::to_string(i)));
  EXPECT_FALSE(c.claim("t0"));    // 4096 remembered
  EXPECT_TRUE(c.claim("t4096"));  // the 4097th evicts the first
  EXPECT_TRUE(c.claim("t0"));
  EXPECT_FALSE(c.claim("t2"));
  struct {
    std::string id;
    bool ok;
  } ids[] = {{std::string(64, 'a'), true},
             {std::string(65, 'a'), false},
             {"a.b", false},
             {"", false},
             {"019b2a4e-7c1d_X", true},
             {"a b", false},
             {"-x", true}};
  for (auto& i : ids) EXPECT_EQ(validTurnID(i.id), i.ok) << i.id;
}

// ---- parsing recorded outputs ----

const std::string RS = "\x1e";

TEST(GitParse, RecordedOutputs) {
  struct Case {
    const char* name;
    std::string out;
    std::string json;
  } cases[] = {
      {"norepo", RS + "norepo\n", R"({"repo":false,"checkpoint":true,"commits":[],"files":[]})"},
      {"nocheckpoint", RS + "branch main\n" + RS + "commit 1111\t1700000000\tfirst\n" + RS + "nocheckpoint\n",
       R"({"repo":true,"branch":"main","checkpoint":false,"commits":[{"sha":"1111","time":1700000000,"subject":"first"}],"files":[]})"},
      {"detached head, tabs in the subject, a warning, a bad time",
       RS + "branch \n" + RS + "base main\nwarning: something\n" + RS + "commit abc\t12\ta\tb\tc\n" + RS +
           "commit def\tx\ty\n" + RS + "commit short\t1\n" + RS + "patch\n",
       R"({"repo":true,"base":"main","checkpoint":true,"commits":[{"sha":"abc","time":12,"subject":"a\tb\tc"},{"sha":"def","time":0,"subject":"y"}],"files":[]})"},
      {"rename with changes, binary, added, deleted",
       RS + "branch work\n" + RS + "patch\n" +
           "diff --git a/old name.txt b/new name.txt\n"
           "similarity index 90%\n"
           "rename from old name.txt\n"
           "rename to new name.txt\n"
           "index 1111111..2222222 100644\n"
           "--- a/old name.txt\t\n"
           "+++ b/new name.txt\t\n"
           "@@ -1,3 +1,3 @@\n"
           " one\n"
           "-two\n"
           "+2\n"
           " three\n"
           "diff --git a/bin.dat b/bin.dat\n"
           "index 3333333..4444444 100644\n"
           "Binary files a/bin.dat and b/bin.dat differ\n"
           "diff --git a/n.txt b/n.txt\n"
           "new file mode 100644\n"
           "index 0000000..5555555\n"
           "--- /dev/null\n"
           "+++ b/n.txt\n"
           "@@ -0,0 +1 @@\n"
           "+--- not a header\n"
           "diff --git a/gone b/gone\n"
           "deleted file mode 100644\n"
           "index 6666666..0000000\n"
           "--- a/gone\n"
           "+++ /dev/null\n"
           "@@ -1 +0,0 @@\n"
           "-x\n"
           "\\ No newline at end of file\n",
       R"({"repo":true,"branch":"work","checkpoint":true,"commits":[],"files":[)"
       R"({"path":"new name.txt","old_path":"old name.txt","status":"renamed","add":1,"del":1,"diff":"@@ -1,3 +1,3 @@\n one\n-two\n+2\n three\n"},)"
       R"({"path":"bin.dat","status":"modified","add":0,"del":0,"binary":true,"diff":""},)"
       R"({"path":"n.txt","status":"added","add":1,"del":0,"diff":"@@ -0,0 +1 @@\n+--- not a header\n"},)"
       R"({"path":"gone","status":"deleted","add":0,"del":1,"diff":"@@ -1 +0,0 @@\n-x\n\\ No newline at end of file\n"}]})"},
      {"pure rename without hunks",
       RS + "patch\ndiff --git a/a b/b\nsimilarity index 100%\nrename from a\nrename to b\n",
       R"({"repo":true,"checkpoint":true,"commits":[],"files":[{"path":"b","old_path":"a","status":"renamed","add":0,"del":0,"diff":""}]})"},
  };
  for (auto& c : cases) EXPECT_EQ(base::Encode(ToJSON(parseGit(c.out))), c.json) << c.name;

  // A patch cut in the middle of its last file keeps what was seen and says it was cut.
  std::string big = "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1,999999 @@\n";
  std::string first = big;
  while (big.size() < kMaxPatch) big += "+line of text\n";
  big.resize(kMaxPatch);
  auto d = parseGit(RS + "patch\n" + big);
  EXPECT_TRUE(d.truncated);
  ASSERT_EQ(d.files.size(), 1u);
  EXPECT_TRUE(d.files[0].too_large);
  EXPECT_EQ(d.files[0].diff, "");
  EXPECT_GT(d.files[0].add, 400000);
  // At the file limit the text is kept; one byte more and it is dropped.
  std::string hunk = "@@ -1 +1,999999 @@\n";
  std::string body = first + "+" + std::string(kMaxFileDiff - hunk.size() - 2, 'x') + "\n";
  auto at = parsePatch(body);
  ASSERT_EQ(at.size(), 1u);
  EXPECT_FALSE(at[0].too_large);
  EXPECT_EQ(at[0].diff.size(), kMaxFileDiff);
  EXPECT_TRUE(parsePatch(first + "+" + std::string(kMaxFileDiff - hunk.size() - 1, 'x') + "\n")[0].too_large);
  EXPECT_FALSE(parseGit(RS + "patch\n" + std::string(kMaxPatch - 1, '\n')).truncated);

  EXPECT_EQ(headerPath("diff --git a/x b/y b/z"), "z");
  EXPECT_EQ(headerPath("diff --git weird"), "weird");
}

// git C-quotes a name with a double quote, a backslash or a control character
// in it, also with core.quotePath off; the answer holds the name itself.
TEST(GitParse, QuotedNames) {
  struct Case {
    const char* line;
    std::string path;
  } headers[] = {
      {R"(diff --git "a/q\"d.txt" "b/q\"d.txt")", "q\"d.txt"},
      {R"(diff --git "a/back\\slash" "b/back\\slash")", "back\\slash"},
      {R"(diff --git "a/new\nline" "b/new\nline")", "new\nline"},
      {R"(diff --git "a/t\tab b/x" "b/t\tab b/x")", "t\tab b/x"},
      {R"(diff --git "a/oct\303\251" "b/oct\303\251")", "oct\xc3\xa9"},
      {R"(diff --git a/plain name "b/re\"named")", "re\"named"},
      {R"(diff --git "a/re\"named" b/plain name)", "plain name"},
      {"diff --git a/trailing  b/trailing ", "trailing "},
  };
  for (auto& c : headers) EXPECT_EQ(headerPath(c.line), c.path) << c.line;
  EXPECT_EQ(unquoteName(R"("a\"b\\c\td\001")"), std::string("a\"b\\c\td\001"));
  EXPECT_EQ(unquoteName("plain"), "plain");
  EXPECT_EQ(unquoteName(R"("unended)"), R"("unended)");

  std::string patch =
      "diff --git \"a/old\\\"name\" \"b/new\\\\name\"\n"
      "similarity index 80%\n"
      "rename from \"old\\\"name\"\n"
      "rename to \"new\\\\name\"\n"
      "--- \"a/old\\\"name\"\n"
      "+++ \"b/new\\\\name\"\n"
      "@@ -1 +1 @@\n"
      "-a\n"
      "+b\n"
      "diff --git \"a/nl\\nname\" \"b/nl\\nname\"\n"
      "new file mode 100644\n"
      "--- /dev/null\n"
      "+++ \"b/nl\\nname\"\n"
      "@@ -0,0 +1 @@\n"
      "+x\n";
  auto files = parsePatch(patch);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "new\\name");
  EXPECT_EQ(files[0].old_path, "old\"name");
  EXPECT_EQ(files[0].status, "renamed");
  EXPECT_EQ(files[1].path, "nl\nname");
  EXPECT_EQ(files[1].status, "added");
}

// ---- against the fake sandbox with real git ----

// Runs a command in a host folder and returns its output (standard error included).
std::string sh(const std::string& dir, const std::string& cmd, int* code = nullptr) {
  std::string full = "cd '" + dir + "' && export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null; " + cmd + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (code) *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string trim(const std::string& s) { return base::TrimSpace(s); }

class SandboxGit : public ::testing::Test {
 protected:
  testing::FakeSandbox fake;
  std::shared_ptr<Env> env;
  std::string id = "sbx0000000000000000a";
  std::string ws;

  void SetUp() override {
    auto made = NewRemoteEnv(fake.URL(), fake.Token(), "secret", "preview.test");
    ASSERT_FALSE(made.err);
    env = made.value;
    ws = fake.Workspace(id);
  }

  struct Ran {
    int code = -1;
    std::string out;
  };
  Ran run(const std::string& body, const std::vector<std::string>& args) {
    Ran r;
    ExecRequest req;
    req.command = script(body, args);
    auto x = env->client->Exec(base::Background(), id, req, [&](const std::string& p) { r.out += p; });
    EXPECT_FALSE(x.err) << base::Text(x.err);
    r.code = x.value;
    return r;
  }
  GitDiff diff(const std::string& mode, const std::string& ref = "", const std::string& to = "") {
    auto r = run(diffScript, {mode, ref, to});
    EXPECT_EQ(r.code, 0) << mode << " " << ref << ": " << r.out.substr(0, 2000);
    return parseGit(r.out);
  }
  std::string git(const std::string& args) { return trim(sh(ws, "git " + args)); }
  // The tree of the working files, made here with git itself on a scratch index.
  std::string worktreeTree() {
    return trim(sh(ws,
                   "t=$(mktemp -d) && cp .git/index $t/i 2>/dev/null; GIT_INDEX_FILE=$t/i git add -A . && "
                   "GIT_INDEX_FILE=$t/i git write-tree; rm -rf $t"));
  }

  // What git itself reports between two trees, in the answer's terms.
  std::vector<GitFile> gitSays(const std::string& a, const std::string& b) {
    std::vector<GitFile> files;
    std::string ns = sh(ws, "git -c core.quotePath=false diff -M --numstat -z " + a + " " + b);
    std::string st = sh(ws, "git -c core.quotePath=false diff -M --name-status -z " + a + " " + b);
    auto parts = base::Split(st, std::string(1, '\0'));
    auto nums = base::Split(ns, std::string(1, '\0'));
    size_t j = 0;
    for (size_t i = 0; i + 1 < parts.size();) {
      GitFile f;
      char s = parts[i][0];
      if (s == 'R') {
        f.status = "renamed";
        f.old_path = parts[i + 1];
        f.path = parts[i + 2];
        i += 3;
      } else {
        f.status = s == 'A' ? "added" : s == 'D' ? "deleted" : "modified";
        f.path = parts[i + 1];
        i += 2;
      }
      // numstat -z: "add\tdel\tpath\0", or "add\tdel\t\0old\0new\0" for a rename.
      auto cols = base::Split(nums[j], "\t");
      j += cols[2].empty() ? 3 : 1;
      f.binary = cols[0] == "-";
      if (!f.binary) {
        f.add = std::stoll(cols[0]);
        f.del = std::stoll(cols[1]);
      }
      files.push_back(f);
    }
    return files;
  }
  void expectSame(const GitDiff& d, const std::string& a, const std::string& b, const std::string& what) {
    auto want = gitSays(a, b);
    ASSERT_EQ(d.files.size(), want.size()) << what << ": " << base::Encode(ToJSON(d));
    std::map<std::string, GitFile> byPath;
    for (auto& f : d.files) byPath[f.path] = f;
    for (auto& w : want) {
      ASSERT_TRUE(byPath.count(w.path)) << what << ": " << w.path;
      const GitFile& f = byPath[w.path];
      EXPECT_EQ(f.status, w.status) << what << ": " << w.path;
      EXPECT_EQ(f.old_path, w.old_path) << what << ": " << w.path;
      EXPECT_EQ(f.binary, w.binary) << what << ": " << w.path;
      EXPECT_EQ(f.add, w.add) << what << ": " << w.path;
      EXPECT_EQ(f.del, w.del) << what << ": " << w.path;
      if (f.status != "renamed" && !f.binary && !f.too_large) {
        std::string p = sh(ws, "git diff --no-color -U3 " + a + " " + b + " -- '" + w.path + "'");
        auto at = p.find("\n@@");
        EXPECT_EQ(f.diff, at == std::string::npos ? "" : p.substr(at + 1)) << what << ": " << w.path;
      }
    }
  }
};

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST_F(SandboxGit, DiffModesMatchGit) {
  // main: c1 (root) and c2; the current branch "work" adds c3.
  sh(ws, "git init -q -b main . && git config user.name T && git config user.email t@example.com");
  testing::Spit(ws + "/a.txt", lines(1, 10));
  testing::Spit(ws + "/old name.txt", lines(1, 40));
  testing::Spit(ws + "/bin.dat", std::string("\0\1\2binary", 9));
  sh(ws, "git add -A && git commit -q -m 'c1 first'");
  testing::Spit(ws + "/a.txt", lines(1, 12));
  sh(ws, "git commit -q -am \"$(printf 'c2\\twith\\ttabs')\" && git checkout -q -b work");
  testing::Spit(ws + "/w.txt", "work\n");
  sh(ws, "git add w.txt && git commit -q -m c3");
  ASSERT_EQ(run(checkpointScript, {"t1", kDefaultGitEmail}).code, 0);

  // After the first checkpoint: a rename with a change, a binary change, a
  // too-large file, a staged change and an unstaged one on top.
  fs::rename(ws + "/old name.txt", ws + "/new name.txt");
  testing::Spit(ws + "/new name.txt", lines(1, 39) + "changed\n");
  testing::Spit(ws + "/bin.dat", std::string("\0\3\4other", 9));
  testing::Spit(ws + "/huge.txt", lines(1, 60000));
  testing::Spit(ws + "/a.txt", "staged\n" + lines(1, 12));
  sh(ws, "git add a.txt");
  testing::Spit(ws + "/a.txt", "staged\n" + lines(2, 12) + "unstaged\n");
  ASSERT_EQ(run(checkpointScript, {"t2", kDefaultGitEmail}).code, 0);
  testing::Spit(ws + "/after.txt", "after t2\n");

  std::string H = git("rev-parse HEAD^{tree}"), I = git("write-tree"), W = worktreeTree();
  std::string t1 = git("rev-parse refs/pelmora/turns/t1^{tree}"), t2 = git("rev-parse refs/pelmora/turns/t2^{tree}");
  std::string c2 = git("rev-parse main"), c1 = git("rev-parse main~1");
  std::string E = git("hash-object -t tree /dev/null");
  struct Case {
    std::string mode, ref, to, a, b;
  } cases[] = {
      {"turn", "t1", "", t1, W},
      {"turn", "t1", "t2", t1, t2},
      {"turn", "t1", "t9", t1, W},  // a later turn without a checkpoint: the working files
      {"uncommitted", "", "", H, W},
      {"unstaged", "", "", I, W},
      {"staged", "", "", H, I},
      {"commit", c2, "", c1 + "^{tree}", c2 + "^{tree}"},
      {"commit", c1, "", E, c1 + "^{tree}"},
      {"branch", "main", "", c2 + "^{tree}", W},
  };
  for (auto& c : cases) {
    GitDiff d = diff(c.mode, c.ref, c.to);
    std::string what = c.mode + " " + c.ref + " " + c.to;
    EXPECT_TRUE(d.repo && d.checkpoint) << what;
    EXPECT_EQ(d.branch, "work");
    EXPECT_EQ(d.base, "main");
    ASSERT_EQ(d.commits.size(), 3u);
    EXPECT_EQ(d.commits[1].sha, c2);
    EXPECT_EQ(d.commits[1].subject, "c2\twith\ttabs");
    EXPECT_GT(d.commits[0].time, 1600000000);
    EXPECT_FALSE(d.truncated);
    expectSame(d, c.a, c.b, what);
  }
  // The turn's view shows each kind of entry.
  GitDiff d = diff("turn", "t1", "t2");
  std::map<std::string, GitFile> f;
  for (auto& x : d.files) f[x.path] = x;
  EXPECT_EQ(f["new name.txt"].status, "renamed");
  EXPECT_EQ(f["new name.txt"].old_path, "old name.txt");
  EXPECT_TRUE(f["bin.dat"].binary);
  EXPECT_TRUE(f["huge.txt"].too_large);
  EXPECT_EQ(f["huge.txt"].add, 60000);
  EXPECT_EQ(f["huge.txt"].diff, "");

  // What the diff cannot find, and a turn without a checkpoint.
  EXPECT_EQ(run(diffScript, {"commit", "nosuch", ""}).code, 3);
  EXPECT_EQ(run(diffScript, {"branch", "nosuch", ""}).code, 3);
  EXPECT_EQ(run(diffScript, {"sideways", "", ""}).code, 3);
  EXPECT_EQ(run(diffScript, {"commit", "--output=/workspace/x", ""}).code, 3);
  EXPECT_FALSE(diff("turn", "t9").checkpoint);
  // A detached HEAD has no branch.
  sh(ws, "git checkout -q --detach");
  GitDiff det = diff("staged");
  EXPECT_EQ(det.branch, "");
  EXPECT_EQ(det.base, "main");
  EXPECT_EQ(base::Encode(ToJSON(det)).find("\"branch\""), std::string::npos);
}

TEST_F(SandboxGit, NoRepositoryNoWorkspaceAndAFailingDiff) {
  EXPECT_EQ(base::Encode(ToJSON(diff("uncommitted"))), R"({"repo":false,"checkpoint":true,"commits":[],"files":[]})");
  EXPECT_EQ(run(stageScript, {"stage", "a"}).code, 44);
  EXPECT_EQ(run(commitScript, {"m", "", kDefaultGitEmail}).code, 44);
  fake.NoWorkspace(true);
  EXPECT_FALSE(diff("uncommitted").repo);
  EXPECT_EQ(run(stageScript, {"stage", "a"}).code, 44);
  EXPECT_EQ(run(commitScript, {"m", "all", kDefaultGitEmail}).code, 44);
  EXPECT_EQ(run(checkpointScript, {"t1", kDefaultGitEmail}).code, 0);  // checkpoints just skip
  fake.NoWorkspace(false);

  // A diff that git cannot finish is a failure, not an empty patch.
  testing::Spit(ws + "/f.txt", "one\n");
  ASSERT_EQ(run(checkpointScript, {"t1", kDefaultGitEmail}).code, 0);
  testing::Spit(ws + "/f.txt", "two\n");
  std::string blob = git("rev-parse refs/pelmora/turns/t1:f.txt");
  fs::remove(ws + "/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2));
  auto r = run(diffScript, {"turn", "t1", ""});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.code, 3);
}

TEST_F(SandboxGit, PatchCutAtItsLimitIsATruncationNotAFailure) {
  sh(ws, "git init -q -b main .");
  // Two untracked files under the size limit whose patch passes 6,000,000 bytes.
  testing::Spit(ws + "/p1.txt", lines(1, 350000));
  testing::Spit(ws + "/p2.txt", lines(1, 350000));
  GitDiff d = diff("uncommitted");
  EXPECT_TRUE(d.truncated);
  ASSERT_EQ(d.files.size(), 2u);
  EXPECT_TRUE(d.files[1].too_large);
  EXPECT_LT(d.files[1].add, 350000);
}

TEST_F(SandboxGit, LargeUntrackedFilesStayOutWhateverTheirNames) {
  sh(ws, "git init -q -b main .");
  const char* big[] = {"!x", "#x", "a*b", "q?", "[br]", "back\\slash", "sp ace ", "big.bin"};
  const char* small[] = {"axxb", "qz", "b", "r", "x", "back", "slash", "sp", "ace"};
  for (auto* n : big) sh(ws, std::string("truncate -s 6M -- ") + "'" + n + "'");
  for (auto* n : small) testing::Spit(ws + "/" + n, "small\n");
  // A tracked file of that size stays in.
  sh(ws, "truncate -s 6M tracked.bin && git add tracked.bin");
  ASSERT_EQ(run(checkpointScript, {"t1", kDefaultGitEmail}).code, 0);
  std::string names = sh(ws, "git ls-tree --name-only -z refs/pelmora/turns/t1");
  auto got = base::Split(names, std::string(1, '\0'));
  std::set<std::string> in(got.begin(), got.end());
  in.erase("");
  std::set<std::string> want(std::begin(small), std::end(small));
  want.insert("tracked.bin");
  EXPECT_EQ(in, want);
  // The commit also stages everything except them.
  auto c = run(commitScript, {"all of it", "all", kDefaultGitEmail});
  ASSERT_EQ(c.code, 0) << c.out;
  EXPECT_EQ(sh(ws, "git ls-tree --name-only -z HEAD"), names);
  EXPECT_EQ(c.out.substr(c.out.find_last_not_of("\n") - 39, 40), git("rev-parse HEAD"));
  EXPECT_EQ(git("log -1 --format=%an/%ae"), std::string("Pelmora/") + kDefaultGitEmail);
}

TEST_F(SandboxGit, StageUnstageAndCommit) {
  sh(ws, "git init -q -b main . && git config user.name Ann && git config user.email ann@example.com");
  testing::Spit(ws + "/*", "star\n");
  testing::Spit(ws + "/a.txt", "a\n");
  testing::Spit(ws + "/dir/b.txt", "b\n");
  // Before the first commit unstaging takes the path out of the index.
  EXPECT_EQ(run(stageScript, {"stage", "*"}).code, 0);
  EXPECT_EQ(git("diff --cached --name-only"), "*");  // the literal name only
  EXPECT_EQ(run(stageScript, {"unstage", "*"}).code, 0);
  EXPECT_EQ(git("diff --cached --name-only"), "");
  EXPECT_EQ(run(commitScript, {"nothing yet", "", kDefaultGitEmail}).code, 45);
  EXPECT_EQ(run(stageScript, {"stage", "a.txt", "dir"}).code, 0);
  auto c = run(commitScript, {"first\n\nbody with 'quotes' and $(id)", "", kDefaultGitEmail});
  ASSERT_EQ(c.code, 0) << c.out;
  EXPECT_EQ(git("log -1 --format=%an/%ae/%B"), "Ann/ann@example.com/first\n\nbody with 'quotes' and $(id)");
  EXPECT_EQ(git("ls-tree -r --name-only HEAD"), "a.txt\ndir/b.txt");
  // With a HEAD, unstaging resets the path.
  testing::Spit(ws + "/a.txt", "a2\n");
  EXPECT_EQ(run(stageScript, {"stage", "a.txt"}).code, 0);
  EXPECT_EQ(run(stageScript, {"unstage", "a.txt"}).code, 0);
  EXPECT_EQ(git("diff --cached --name-only"), "");
  EXPECT_NE(run(stageScript, {"stage", "missing"}).code, 0);
}

// A turn that writes twice and runs a command takes one checkpoint and leaves
// the repository as it was.
TEST_F(SandboxGit, OneCheckpointPerTurnLeavesTheRepositoryAlone) {
  auto model = std::make_shared<testing::ScriptedModel>();
  agent::Options o;
  o.model = model;
  Register(o.tools, env);
  testing::Harness h(o);
  auto runTurn = [&](const std::vector<std::pair<std::string, Json>>& calls, std::string* thread) {
    for (size_t i = 0; i < calls.size(); ++i) model->AddCall("c" + std::to_string(i), calls[i].first, calls[i].second);
    model->AddText("done");
    auto log = h.RunTurn("go", "", thread);
    testing::Eventually([&] { return h.agent->tasks() == 0; });
    return testing::FinalTurn(log).id;
  };
  // A fresh sandbox: the first checkpoint makes the repository.
  std::string thread;
  std::string first = runTurn({{"write_file", {{"path", "hello.txt"}, {"content", "hi\n"}}}}, &thread);
  agent::Thread th;
  th.id = thread;
  ws = fake.Workspace(env->ID(th));
  EXPECT_EQ(git("symbolic-ref HEAD"), "refs/heads/main");
  EXPECT_EQ(git("rev-list --parents -n 1 refs/pelmora/turns/" + first).size(), 40u);  // no parent
  EXPECT_EQ(git("ls-tree --name-only refs/pelmora/turns/" + first), "");              // taken before the write
  std::string exclude = testing::Slurp(ws + "/.git/info/exclude");
  for (auto* p : {"node_modules/", ".venv*/", "venv/", "__pycache__/", "*.pyc", ".next/", ".turbo/", ".cache/",
                  ".pnpm-store/", ".npm/", ".DS_Store"})
    EXPECT_NE(exclude.find(std::string("\n") + p + "\n"), std::string::npos) << p;

  // Now with history, another branch, a staged change, an unstaged one, an
  // untracked file and a large untracked file.
  sh(ws, "git config user.name T && git config user.email t@example.com");
  testing::Spit(ws + "/a.txt", "a\n");
  sh(ws, "git add -A && git commit -q -m one && git branch side && git checkout -q -b work");
  testing::Spit(ws + "/a.txt", "a staged\n");
  sh(ws, "git add a.txt");
  testing::Spit(ws + "/a.txt", "a unstaged\n");
  testing::Spit(ws + "/notes.txt", "untracked\n");
  sh(ws, "truncate -s 6M big.bin");
  const std::string state =
      "git rev-parse HEAD; git symbolic-ref HEAD; git for-each-ref refs/heads; sha1sum .git/index; "
      "find . -path ./.git -prune -o -type f ! -name 'n[123].txt' -print0 | sort -z | xargs -0 sha1sum";
  std::string before = sh(ws, state);
  std::string head = git("rev-parse HEAD");
  std::string turn = runTurn({{"write_file", {{"path", "n1.txt"}, {"content", "1\n"}}},
                              {"write_file", {{"path", "/workspace/n2.txt"}, {"content", "2\n"}}},
                              {"shell", {{"command", "echo 3 > n3.txt"}}}},
                             &thread);
  EXPECT_EQ(sh(ws, state), before);
  EXPECT_EQ(testing::Slurp(ws + "/n3.txt"), "3\n");
  EXPECT_EQ(git("for-each-ref --format='%(refname)' refs/pelmora"),
            "refs/pelmora/turns/" + first + "\nrefs/pelmora/turns/" + turn);
  std::string ref = "refs/pelmora/turns/" + turn;
  EXPECT_EQ(git("rev-parse " + ref + "^"), head);
  EXPECT_EQ(git("log -1 --format=%s/%an/%ae/%cn/%ce " + ref),
            "pelmora checkpoint " + turn + "/Pelmora/" + kDefaultGitEmail + "/Pelmora/" + kDefaultGitEmail);
  // The snapshot is of the files before the turn's first change, without the large one.
  EXPECT_EQ(git("ls-tree --name-only " + ref), "a.txt\nhello.txt\nnotes.txt");
  EXPECT_EQ(git("show " + ref + ":a.txt"), "a unstaged");
}

// A file rewritten with the same size in the second of its commit: git trusts
// an index entry's times only when the index was written in a later second,
// so a snapshot's copy of the index must keep the index's own times.
TEST_F(SandboxGit, AnEditInTheSecondOfTheCommitIsSeenByEverySnapshot) {
  // The file is committed, rewritten with the same size, and then the file and
  // the index are given a second in the past, as if all of it happened in
  // that second; the review comes later. Only times are compared (not the
  // change time, which cannot be set), so git must re-read the file.
  sh(ws,
     "git init -q -b main . && git config user.name T && git config user.email t@example.com && "
     "git config core.trustctime false");
  const std::string name = "a.txt";
  const std::string second = "@" + std::to_string(std::time(nullptr) - 100);
  sh(ws, "echo aaaa > a.txt && touch -d " + second + " a.txt && git add a.txt && git commit -q -m a && " +
             "echo bbbb > a.txt && touch -d " + second + " a.txt .git/index");
  ASSERT_EQ(sh(ws, "stat -c %Y a.txt .git/index"), second.substr(1) + "\n" + second.substr(1) + "\n");
  for (const char* mode : {"uncommitted", "unstaged"}) {
    GitDiff d = diff(mode);
    ASSERT_EQ(d.files.size(), 1u) << mode;
    EXPECT_EQ(d.files[0].path, name) << mode;
    EXPECT_EQ(d.files[0].diff, "@@ -1 +1 @@\n-aaaa\n+bbbb\n") << mode;
  }
  sh(ws, "git branch side");
  GitDiff b = diff("branch", "side");
  ASSERT_EQ(b.files.size(), 1u);
  EXPECT_EQ(b.files[0].path, name);
  ASSERT_EQ(run(checkpointScript, {"t1", kDefaultGitEmail}).code, 0);
  EXPECT_EQ(git("show refs/pelmora/turns/t1:" + name), "bbbb");
  GitDiff t = diff("turn", "t1");
  EXPECT_TRUE(t.files.empty()) << base::Encode(ToJSON(t));
  EXPECT_EQ(git("status --porcelain"), "M " + name);  // what git itself says
}

// The review reads the index but never writes it and never needs its lock:
// staged views answer alike side by side, and with a lock left behind.
TEST_F(SandboxGit, TheReviewNeverWritesTheIndexNorNeedsItsLock) {
  sh(ws, "git init -q -b main . && git config user.name T && git config user.email t@example.com");
  for (int i = 0; i < 40; ++i) testing::Spit(ws + "/f" + std::to_string(i) + ".txt", "one\n");
  sh(ws, "git add -A && git commit -q -m one");
  for (int i = 0; i < 40; i += 2) testing::Spit(ws + "/f" + std::to_string(i) + ".txt", "two\n");
  sh(ws, "git add f0.txt f2.txt f4.txt");
  const std::string index = testing::Slurp(ws + "/.git/index");
  const std::set<std::string> staged = {"f0.txt", "f2.txt", "f4.txt"};
  auto paths = [](const GitDiff& d) {
    std::set<std::string> p;
    for (auto& f : d.files) p.insert(f.path);
    return p;
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> ts;
    std::vector<GitDiff> got(8);
    for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { got[i] = diff(i % 4 == 3 ? "unstaged" : "staged"); });
    for (auto& t : ts) t.join();
    for (int i = 0; i < 8; ++i) {
      if (i % 4 == 3)
        EXPECT_EQ(paths(got[i]).size(), 17u) << "round " << round;
      else
        EXPECT_EQ(paths(got[i]), staged) << "round " << round << " request " << i;
    }
  }
  EXPECT_TRUE(testing::Slurp(ws + "/.git/index") == index) << "the index was written";
  // A lock left behind by a git that died: git's own view and the review's agree.
  testing::Spit(ws + "/.git/index.lock", "");
  EXPECT_EQ(paths(diff("staged")), staged);
  EXPECT_EQ(trim(sh(ws, "git diff --cached --name-only | tr '\\n' ' '")), "f0.txt f2.txt f4.txt");
  EXPECT_EQ(paths(diff("uncommitted")).size(), 20u);
  ASSERT_EQ(run(checkpointScript, {"t1", kDefaultGitEmail}).code, 0);
  EXPECT_TRUE(testing::Slurp(ws + "/.git/index") == index) << "the index was written";
  EXPECT_TRUE(fs::exists(ws + "/.git/index.lock"));
}

// A repository that git refuses to use (it belongs to another user) is no
// missing repository: it is never initialised again nor added to, the refusal
// is logged once, and the review answers git_failed.
TEST_F(SandboxGit, ARepositoryGitRefusesIsReportedNotReplaced) {
  sh(ws,
     "git init -q -b main . && git config user.name T && git config user.email t@example.com && "
     "echo a > a.txt && git add a.txt && git commit -q -m one");
  sh(ws, "chown -R 12345:12345 .");
  const std::string state =
      "cat .git/HEAD .git/config .git/info/exclude; git -c safe.directory='*' rev-parse HEAD; "
      "git -c safe.directory='*' for-each-ref";
  std::string before = sh(ws, state);
  std::mutex mu;
  std::vector<std::string> logged;
  base::SetLogSink([&](const std::string& line) {
    std::lock_guard g(mu);
    logged.push_back(line);
  });
  struct Restore {
    ~Restore() { base::SetLogSink(nullptr); }
  } restore;
  Checkpoints claims;
  for (const char* turn : {"turn1", "turn2", "turn3"})
    checkpoint(base::Background(), *env->client, claims, id, turn, kDefaultGitEmail);
  EXPECT_EQ(sh(ws, state), before);
  {
    std::lock_guard g(mu);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("sandbox checkpoint"), std::string::npos) << logged[0];
    EXPECT_NE(logged[0].find("dubious ownership"), std::string::npos) << logged[0];
  }
  SandboxRoutes routes(env, [](const std::string&, const std::string&) { return Result<agent::Thread>(); });
  EXPECT_EQ(base::CodeOf(routes.diff(base::Background(), id, "uncommitted", "", "").err), "git_failed");
  EXPECT_EQ(run(stageScript, {"stage", "a.txt"}).code, kExitRefused);
  EXPECT_EQ(run(commitScript, {"m", "all", kDefaultGitEmail}).code, kExitRefused);
  EXPECT_EQ(sh(ws, state), before);
  // A .git that is no repository at all is not replaced either.
  sh(ws, "chown -R 0:0 . && rm -rf .git && echo junk > .git");
  EXPECT_NE(run(checkpointScript, {"t4", kDefaultGitEmail}).code, 0);
  EXPECT_EQ(testing::Slurp(ws + "/.git"), "junk\n");
}

// Large untracked files stay out by their exact names: a name with a line
// feed no longer takes a look-alike along, and names that look like pathspec
// magic or options are names.
TEST_F(SandboxGit, LargeUntrackedFilesStayOutByTheirExactNames) {
  sh(ws, "git init -q -b main .");
  const std::vector<std::string> big = {"big\nnl.bin", ":(top)magic", "-dash", "tab\there", "q\"uote", "sub/deep big"};
  const std::vector<std::string> small = {"bigXnl.bin", "big?nl.bin", "magic", "tabXhere", "sub/deep bigger"};
  for (auto& n : big) {
    fs::create_directories(fs::path(ws + "/" + n).parent_path());
    testing::Spit(ws + "/" + n, "");
    fs::resize_file(ws + "/" + n, 6 << 20);
  }
  for (auto& n : small) testing::Spit(ws + "/" + n, "small\n");
  ASSERT_EQ(run(checkpointScript, {"t1", kDefaultGitEmail}).code, 0);
  std::string names = sh(ws, "git ls-tree -r --name-only -z refs/pelmora/turns/t1");
  auto got = base::Split(names, std::string(1, '\0'));
  std::set<std::string> in(got.begin(), got.end());
  in.erase("");
  EXPECT_EQ(in, std::set<std::string>(small.begin(), small.end()));
  GitDiff d = diff("uncommitted");
  EXPECT_EQ(d.files.size(), small.size());
  auto c = run(commitScript, {"all", "all", kDefaultGitEmail});
  ASSERT_EQ(c.code, 0) << c.out;
  EXPECT_EQ(sh(ws, "git ls-tree -r --name-only -z HEAD"), names);
}

// A script killed at its time limit (here a clean filter that hangs) leaves
// no temporary folder behind, nor does one that ends normally.
TEST_F(SandboxGit, ScriptsLeaveNoTemporaryFolders) {
  testing::TempDir tmp("pelmora-git-tmp");
  testing::EnvGuard guard{"TMPDIR"};
  ::setenv("TMPDIR", tmp.path.c_str(), 1);
  auto left = [&] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator(tmp.path)) n += !e.path().empty();
    return n;
  };
  auto eventuallyNone = [&] { return testing::Eventually([&] { return left() == 0; }); };
  sh(ws, "git init -q -b main . && echo a > a.txt");
  ASSERT_EQ(run(checkpointScript, {"t1", kDefaultGitEmail}).code, 0);
  diff("uncommitted");
  EXPECT_TRUE(eventuallyNone());

  sh(ws,
     "git config filter.slow.clean 'sleep 60; cat' && echo 'slow.txt filter=slow' > .gitattributes && "
     "echo s > slow.txt");
  ExecRequest req;
  req.command = script(checkpointScript, {"t2", kDefaultGitEmail});
  req.timeout = 2;
  std::string out;
  auto t0 = std::chrono::steady_clock::now();
  auto r = env->client->Exec(base::Background(), id, req, [&](const std::string& p) { out += p; });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_NE(r.value, 0) << out;
  EXPECT_TRUE(eventuallyNone()) << left() << " left";
  EXPECT_EQ(git("rev-parse -q --verify refs/pelmora/turns/t2"), "");
}

}  // namespace
}  // namespace pelmora::sandbox
