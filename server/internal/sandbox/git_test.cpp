#include "sandbox/git.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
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
#include "testing/repo_state.h"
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

// A command with bytes that are not UTF-8 crosses the service's JSON as
// ASCII and runs as the same bytes, in sh and in bash.
TEST(GitScripts, CommandsOfAnyBytesCrossAsASCII) {
  std::string all;
  for (int b = 1; b <= 255; ++b) all += static_cast<char>(b);
  std::vector<std::string> args = {all, "nam\xe9.txt", "it's \\ \\0101 %b \\c", "caf\xc3\xa9"};
  std::string s = script("for a; do printf '%d:%s|' \"${#a}\" \"$a\"; done", args);
  std::string want;
  for (auto& a : args) want += std::to_string(a.size()) + ":" + a + "|";
  std::string ascii = ASCIICommand(s);
  for (unsigned char c : ascii) ASSERT_LT(c, 0x80);
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    testing::Child sh(shell, {"-c", ascii}, {{"LC_ALL", "C"}});
    EXPECT_EQ(sh.ReadAll(), want) << shell;
    EXPECT_EQ(sh.Wait(), 0) << shell;
  }
  EXPECT_EQ(ASCIICommand("echo caf\xc3\xa9"), "echo caf\xc3\xa9");  // UTF-8 goes as it is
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

// The log records written while it lives.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSink([this](const std::string& line) {
      std::lock_guard g(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { base::SetLogSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SandboxGit : public ::testing::Test {
 protected:
  testing::FakeSandbox fake;
  std::shared_ptr<RemoteEnv> env;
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
  LogCapture log;
  Checkpoints claims;
  for (const char* turn : {"turn1", "turn2", "turn3"})
    checkpoint(base::Background(), *env->client, claims, id, turn, kDefaultGitEmail);
  EXPECT_EQ(sh(ws, state), before);
  {
    auto logged = log.lines();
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

// ---- the user's repository, as the user keeps it ----

class UserRepo : public SandboxGit {
 protected:
  std::string state() { return testing::RepoState(ws); }
  // A fresh repository with one commit of a.txt, in an emptied workspace.
  void fresh(const std::string& more = "") {
    sh(ws, "find . -mindepth 1 -delete");
    sh(ws,
       "git init -q -b main . && git config user.name T && git config user.email t@example.com && "
       "echo a > a.txt && git add a.txt && git commit -q -m one" +
           (more.empty() ? "" : " && " + more));
  }
  // Waits for a condition, up to a minute; true when it holds.
  static bool waitFor(const std::function<bool()>& cond) { return testing::Eventually(cond); }
  std::set<std::string> paths(const GitDiff& d) {
    std::set<std::string> p;
    for (auto& f : d.files) p.insert(f.path);
    return p;
  }
  std::set<std::string> treeNames(const std::string& tree) {
    auto got = base::Split(sh(ws, "git ls-tree -r --name-only -z " + tree), std::string(1, '\0'));
    std::set<std::string> in(got.begin(), got.end());
    in.erase("");
    return in;
  }
};

// A stage or a commit cut off while git writes the index (the time limit
// ends the script, or the service ends its process group with SIGTERM or
// SIGKILL) runs to its end in the sandbox: git never dies holding the
// index's lock, and the step it began is done. git is held mid-way by a clean
// filter or a pre-commit hook that waits for a file.
TEST_F(UserRepo, AWriteCutOffMidwayRunsToItsEndAndLeavesNoLock) {
  const std::string hold = "touch .git/held; while [ ! -e .git/go ]; do sleep 0.05; done";
  struct Case {
    const char* name;
    std::string setup;
    const std::string* body;
    std::vector<std::string> args;
    int signal;   // sent to the script's process group; 0: the time limit
    bool locked;  // git holds the index's lock while it is held
    std::string check, want;
  } cases[] = {
      {"stage, the time limit",
       "echo x > x.hold",
       &stageScript,
       {"stage", "x.hold"},
       0,
       true,
       "git diff --cached --name-only",
       "x.hold"},
      {"stage, SIGTERM",
       "echo x > x.hold",
       &stageScript,
       {"stage", "x.hold"},
       SIGTERM,
       true,
       "git diff --cached --name-only",
       "x.hold"},
      {"commit all, SIGKILL",
       "echo x > x.hold && echo b > a.txt",
       &commitScript,
       {"held", "all", kDefaultGitEmail},
       SIGKILL,
       true,
       "git log -1 --format=%s; git status --porcelain",
       "held"},
      {"commit in its pre-commit hook, the time limit",
       "printf '#!/bin/sh\\n" + hold +
           "\\n' > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit && "
           "echo b > a.txt && git add a.txt",
       &commitScript,
       {"held", "", kDefaultGitEmail},
       0,
       false,
       "git log -1 --format=%s; git status --porcelain",
       "held"},
  };
  for (auto& c : cases) {
    fresh("git config filter.hold.clean '" + hold +
          "; cat' && echo '*.hold filter=hold' > .gitattributes && "
          "git add .gitattributes && git commit -q -m attributes && " +
          c.setup);
    std::atomic<bool> ended{false};
    std::string out;
    std::thread t([&] {
      ExecRequest req;
      req.command = "echo $$ > /workspace/.git/shell\n" + script(*c.body, c.args);
      req.timeout = c.signal ? 120 : 8;
      // How it ended is what the checks below read from the workspace.
      (void)env->client->Exec(base::Background(), id, req, [&](const std::string& p) { out += p; });
      ended = true;
    });
    EXPECT_TRUE(waitFor([&] { return fs::exists(ws + "/.git/held") || ended; })) << c.name;
    EXPECT_TRUE(fs::exists(ws + "/.git/held")) << c.name << ": ended before git began: " << out;
    pid_t shell = std::stoi("0" + trim(testing::Slurp(ws + "/.git/shell")));
    ASSERT_GT(shell, 0) << c.name;
    if (c.signal) ::kill(-::getpgid(shell), c.signal);
    t.join();  // the script has ended
    EXPECT_EQ(fs::exists(ws + "/.git/index.lock"), c.locked) << c.name;
    testing::Spit(ws + "/.git/go", "");
    // The check reads only: a git status that refreshed the index would take
    // its lock while the script's git still runs, and the script's next step
    // (the commit after the stage) would fail on it.
    const std::string check = "export GIT_OPTIONAL_LOCKS=0; " + c.check;
    EXPECT_TRUE(waitFor([&] { return !fs::exists(ws + "/.git/index.lock") && trim(sh(ws, check)) == c.want; }))
        << c.name << ": " << sh(ws, check + "; ls .git");
    int code = -1;
    sh(ws, "git status && git add a.txt", &code);
    EXPECT_EQ(code, 0) << c.name;
  }
}

// The user's ignore rules hold in checkpoints, diffs and "commit all", from
// each place git reads them: a secret listed there never reaches a commit.
TEST_F(UserRepo, TheUsersIgnoreRulesHoldEverywhere) {
  struct Case {
    const char* name;
    std::string setup;
  } cases[] = {
      {"core.excludesFile",
       "printf '.env\\n*.log\\n' > .git/user-ignore && git config core.excludesFile .git/user-ignore"},
      {".gitignore", "printf '.env\\n*.log\\n' > .gitignore && git add .gitignore && git commit -q -m ignore"},
      {"info/exclude", "printf '.env\\n*.log\\n' >> .git/info/exclude"},
  };
  for (auto& c : cases) {
    fresh(c.setup + " && echo SECRET=1 > .env && echo log > x.log && echo b > a.txt && echo n > new.txt");
    const std::string before = state();
    ASSERT_EQ(run(checkpointScript, {"t1", kDefaultGitEmail}).code, 0) << c.name;
    EXPECT_EQ(state(), before) << c.name;
    std::set<std::string> want = {"a.txt", "new.txt"};
    if (c.setup.find(".gitignore") != std::string::npos) want.insert(".gitignore");
    EXPECT_EQ(treeNames("refs/pelmora/turns/t1"), want) << c.name;
    EXPECT_EQ(paths(diff("uncommitted")), std::set<std::string>({"a.txt", "new.txt"})) << c.name;
    EXPECT_EQ(paths(diff("unstaged")), std::set<std::string>({"a.txt", "new.txt"})) << c.name;
    EXPECT_EQ(state(), before) << c.name;
    testing::Spit(ws + "/later.txt", "l\n");
    const std::string later = state();
    EXPECT_EQ(paths(diff("turn", "t1")), std::set<std::string>({"later.txt"})) << c.name;
    EXPECT_EQ(state(), later) << c.name;
    auto r = run(commitScript, {"all", "all", kDefaultGitEmail});
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.out;
    want.insert("later.txt");
    EXPECT_EQ(treeNames("HEAD"), want) << c.name;
    EXPECT_EQ(git("status --porcelain"), "") << c.name;  // git agrees nothing is left
  }
}

// The scripts' own git calls run none of the user's hooks: a failing
// reference-transaction hook no longer stops checkpoints, and no hook runs
// for a snapshot or a diff. The user's commit from the changes tab still runs
// them. A split index gains no shared index files from snapshots.
TEST_F(UserRepo, SnapshotsRunNoHooksTheUsersCommitDoes) {
  const std::string hooks =
      "for h in reference-transaction post-index-change pre-commit post-commit; do "
      "printf '#!/bin/sh\\necho %s >> .git/hooks-ran\\nexit 1\\n' $h > .git/hooks/$h; chmod +x .git/hooks/$h; done";
  struct Case {
    const char* name;
    std::string setup;
  } cases[] = {
      {"hooks folder", hooks},
      {"core.hooksPath", "mkdir -p .git/my-hooks && " + hooks +
                             " && mv .git/hooks/* .git/my-hooks/ && "
                             "git config core.hooksPath .git/my-hooks"},
      {"hooks and a split index", hooks + " && git config core.splitIndex true && git update-index --split-index"},
  };
  for (auto& c : cases) {
    fresh(c.setup + " && echo b > a.txt && echo n > new.txt && echo s > staged.txt && git add staged.txt");
    sh(ws, "rm -f .git/hooks-ran");
    const std::string before = state();
    ASSERT_EQ(run(checkpointScript, {"t1", kDefaultGitEmail}).code, 0) << c.name;
    testing::Spit(ws + "/later.txt", "l\n");
    const std::string after = state();
    for (const char* mode : {"uncommitted", "unstaged", "staged"}) EXPECT_FALSE(diff(mode).files.empty()) << mode;
    EXPECT_EQ(paths(diff("turn", "t1")), std::set<std::string>({"later.txt"})) << c.name;
    ASSERT_EQ(run(checkpointScript, {"t2", kDefaultGitEmail}).code, 0) << c.name;
    EXPECT_EQ(state(), after) << c.name;
    fs::remove(ws + "/later.txt");
    EXPECT_EQ(state(), before) << c.name;
    EXPECT_FALSE(fs::exists(ws + "/.git/hooks-ran")) << c.name;
    // The user's own commit runs the hooks: here the pre-commit hook refuses it.
    EXPECT_NE(run(commitScript, {"mine", "", kDefaultGitEmail}).code, 0) << c.name;
    EXPECT_NE(testing::Slurp(ws + "/.git/hooks-ran").find("pre-commit"), std::string::npos) << c.name;
  }
}

// Repositories nested in the workspace that it does not track (made or
// cloned by the agent, one without any commit) are snapshotted as plain
// files: checkpoints and every diff work, and a turn's diff shows what it
// changed inside them. The nested repositories stay as they were.
TEST_F(UserRepo, NestedRepositoriesAreSnapshottedAsFiles) {
  const std::string commit = "git -c user.name=N -c user.email=n@example.com commit -q -m n";
  struct Case {
    const char* name;
    bool outer;  // the workspace is a repository of its own
    std::string setup;
    std::string edit;  // the file a turn changes
    std::set<std::string> names;
  } cases[] = {
      {"a nested repository without a commit",
       true,
       "mkdir nest && git -C nest init -q && echo n > nest/app.py",
       "nest/app.py",
       {"a.txt", "nest/app.py"}},
      {"a cloned repository",
       true,
       "mkdir proj && cd proj && git init -q && echo p > app.py && echo x > .gitignore && echo x > x && "
       "git add -A && " +
           commit + " && echo local > untracked.txt",
       "proj/app.py",
       {"a.txt", "proj/.gitignore", "proj/app.py", "proj/untracked.txt"}},
      {"two levels deep in a plain folder",
       true,
       "mkdir -p deps/lib && cd deps/lib && git init -q && echo l > l.txt && git add -A && " + commit +
           " && mkdir inner && git -C inner init -q && echo i > inner/i.txt",
       "deps/lib/inner/i.txt",
       {"a.txt", "deps/lib/l.txt", "deps/lib/inner/i.txt"}},
      {"a clone in a workspace without a repository",
       false,
       "mkdir proj && cd proj && git init -q && echo p > app.py && git add -A && " + commit,
       "proj/app.py",
       {"proj/app.py"}},
  };
  for (auto& c : cases) {
    if (c.outer) {
      fresh(c.setup);
    } else {
      sh(ws, "find . -mindepth 1 -delete");
      sh(ws, c.setup);
    }
    const std::string before = c.outer ? state() : "";
    auto r = run(checkpointScript, {"t1", kDefaultGitEmail});
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.out;
    if (c.outer) {
      EXPECT_EQ(state(), before) << c.name;
    }
    EXPECT_EQ(treeNames("refs/pelmora/turns/t1"), c.names) << c.name;
    const std::string nested = sh(ws,
                                  "find . -path ./.git -prune -o -path '*/.git/*' -type f -print0 | sort -z | "
                                  "xargs -0 sha1sum");
    for (const char* mode : {"uncommitted", "unstaged"}) EXPECT_TRUE(diff(mode).repo) << c.name << " " << mode;
    testing::Spit(ws + "/" + c.edit, "changed by the turn\n");
    GitDiff d = diff("turn", "t1");
    ASSERT_EQ(d.files.size(), 1u) << c.name << ": " << base::Encode(ToJSON(d));
    EXPECT_EQ(d.files[0].path, c.edit) << c.name;
    EXPECT_EQ(d.files[0].status, "modified") << c.name;
    EXPECT_EQ(d.files[0].add, 1) << c.name;
    ASSERT_EQ(run(checkpointScript, {"t2", kDefaultGitEmail}).code, 0) << c.name;
    EXPECT_EQ(paths(diff("turn", "t1", "t2")), std::set<std::string>({c.edit})) << c.name;
    EXPECT_EQ(sh(ws, "find . -path ./.git -prune -o -path '*/.git/*' -type f -print0 | sort -z | xargs -0 sha1sum"),
              nested)
        << c.name << ": a nested repository changed";
  }
}

// A file that vanishes while a snapshot stages it (a database journal, say)
// is left out of the snapshot, never a failure. A clean filter on a.eat
// removes b-journal just before git reaches it.
TEST_F(UserRepo, AFileThatVanishesIsLeftOutOfTheSnapshot) {
  fresh(
      "git config filter.eat.clean 'rm -f b-journal sub/c-journal; cat' && echo 'a.eat filter=eat' > .gitattributes "
      "&& git add .gitattributes && git commit -q -m eat");
  auto again = [&] {
    testing::Spit(ws + "/a.eat", "a\n");
    testing::Spit(ws + "/b-journal", "j\n");
    testing::Spit(ws + "/sub/c-journal", "j\n");
  };
  // The journals are made again after each snapshot: the repository is then
  // as it was (only the user's filter removed them).
  again();
  const std::string before = state();
  auto r = run(checkpointScript, {"t1", kDefaultGitEmail});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(treeNames("refs/pelmora/turns/t1"), std::set<std::string>({".gitattributes", "a.eat", "a.txt"}));
  for (const char* mode : {"uncommitted", "unstaged"}) {
    again();
    EXPECT_EQ(paths(diff(mode)), std::set<std::string>({"a.eat"})) << mode;
  }
  again();
  EXPECT_TRUE(paths(diff("turn", "t1")).empty());
  again();
  EXPECT_EQ(state(), before);
}

// A checkpoint that fails logs git's own message.
TEST_F(UserRepo, AFailedCheckpointLogsWhatGitSaid) {
  fresh(
      "git config filter.bad.clean false && git config filter.bad.required true && "
      "echo '*.bad filter=bad' > .gitattributes && echo x > x.bad");
  const std::string before = state();
  LogCapture log;
  Checkpoints claims;
  checkpoint(base::Background(), *env->client, claims, id, "turn1", kDefaultGitEmail);
  auto logged = log.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("sandbox checkpoint"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("clean filter 'bad' failed"), std::string::npos) << logged[0];
  EXPECT_EQ(state(), before);
  EXPECT_EQ(git("for-each-ref refs/pelmora"), "");
}

// Staging and unstaging leave the index as git itself would for the same
// choice: a rename the review shows is staged and unstaged whole (its old
// path goes along), and unstaging before the first commit takes the paths
// out of the index. Each case runs git's own commands on a copy of the
// workspace and compares the indexes' entries.
TEST_F(UserRepo, StagingAndUnstagingLeaveTheIndexAsGitWould) {
  const std::string text = lines(1, 30);
  struct Case {
    const char* name;
    std::string setup;
    std::vector<std::string> args;
    std::string gitDoes;  // on the copy
  } cases[] = {
      {"stage a rename by its new path",
       "mv b.txt new.txt && echo more >> new.txt",
       {"stage", "new.txt"},
       "git add -A -- b.txt new.txt"},
      {"stage a rename into a folder by the folder",
       "mkdir d && mv b.txt d/b.txt",
       {"stage", "d"},
       "git add -A -- b.txt d"},
      {"stage a new file beside a deleted one",
       "rm b.txt && echo other > other.txt",
       {"stage", "other.txt"},
       "git add -A -- other.txt"},
      {"unstage a staged rename by its new path",
       "git mv b.txt new.txt",
       {"unstage", "new.txt"},
       "git restore --staged -- b.txt new.txt"},
      {"unstage a plain change",
       "echo c > a.txt && git add a.txt",
       {"unstage", "a.txt"},
       "git restore --staged -- a.txt"},
  };
  for (auto& c : cases) {
    fresh("printf '" + text + "' > b.txt && git add b.txt && git commit -q -m b && " + c.setup);
    testing::TempDir copy("pelmora-git-copy");
    sh(ws, "cp -a . '" + copy.path + "/'");
    sh(copy.path, c.gitDoes);
    auto r = run(stageScript, c.args);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.out;
    EXPECT_EQ(git("ls-files -s"), trim(sh(copy.path, "git ls-files -s"))) << c.name;
    EXPECT_EQ(git("status --porcelain"), trim(sh(copy.path, "git status --porcelain"))) << c.name;
  }
  // Before the first commit: unstaging a path the index does not hold is no failure.
  sh(ws, "find . -mindepth 1 -delete");
  sh(ws, "git init -q -b main . && echo a > a.txt && echo b > b.txt && git add a.txt b.txt && echo n > n.txt");
  auto r = run(stageScript, {"unstage", "a.txt", "n.txt"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(git("ls-files"), "b.txt");
}

// The answer's paths are the files' own whatever the user's diff settings
// and whatever " b/" a name holds: binary, mode-only and pure-rename changes
// under a folder "Plan b" included, and the list stages back as one batch.
TEST_F(UserRepo, PathsAreTheFilesOwnWhateverTheSettings) {
  struct Case {
    const char* name;
    std::string config;
  } cases[] = {{"defaults", "true"},
               {"diff.noprefix", "git config diff.noprefix true"},
               {"diff.mnemonicPrefix", "git config diff.mnemonicPrefix true"},
               {"diff.relative and a color", "git config diff.relative true && git config color.diff always"}};
  for (auto& c : cases) {
    fresh(
        "mkdir -p 'Plan b/x b' && printf '\\0\\1bin' > 'Plan b/x b/data.bin' && echo s > 'Plan b/run.sh' && "
        "printf '" +
        lines(1, 20) +
        "' > 'Plan b/old.txt' && echo t > 'Plan b/text.txt' && git add -A && "
        "git commit -q -m plan && " +
        c.config);
    sh(ws,
       "printf '\\0\\2other' > 'Plan b/x b/data.bin' && chmod +x 'Plan b/run.sh' && "
       "mv 'Plan b/old.txt' 'Plan b/new b.txt' && echo u >> 'Plan b/text.txt'");
    const std::string before = state();
    GitDiff d = diff("unstaged");
    EXPECT_EQ(state(), before) << c.name;
    std::map<std::string, GitFile> f;
    for (auto& x : d.files) f[x.path] = x;
    EXPECT_EQ(paths(d),
              std::set<std::string>({"Plan b/x b/data.bin", "Plan b/run.sh", "Plan b/new b.txt", "Plan b/text.txt"}))
        << c.name << ": " << base::Encode(ToJSON(d));
    EXPECT_TRUE(f["Plan b/x b/data.bin"].binary) << c.name;
    EXPECT_EQ(f["Plan b/new b.txt"].old_path, "Plan b/old.txt") << c.name;
    EXPECT_EQ(f["Plan b/text.txt"].diff, "@@ -1 +1,2 @@\n t\n+u\n") << c.name;
    std::vector<std::string> args = {"stage"};
    for (auto& x : d.files) args.push_back(x.path);
    auto r = run(stageScript, args);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.out;
    EXPECT_EQ(git("status --porcelain=v1 -z | tr '\\0' '|'"),
              "R  Plan b/new b.txt|Plan b/old.txt|M  Plan b/run.sh|M  Plan b/text.txt|M  Plan b/x b/data.bin|")
        << c.name;
  }
}

// A patch cut at its limit still lists every changed file: those past the
// cut come with git's counts and status, without their text.
TEST_F(UserRepo, ACutPatchStillListsEveryFile) {
  fresh("printf '" + lines(1, 30) +
        "' > m-old.txt && echo gone > q-gone.txt && echo b > y.txt && "
        "printf '\\0\\1' > z.bin && git add -A && git commit -q -m files");
  testing::Spit(ws + "/p1.txt", lines(1, 350000));
  testing::Spit(ws + "/p2.txt", lines(1, 350000));
  sh(ws,
     "mv m-old.txt r-new.txt && echo more >> r-new.txt && rm q-gone.txt && echo c >> y.txt && "
     "printf '\\0\\2' > z.bin");
  const std::string before = state();
  GitDiff d = diff("uncommitted");
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(d.truncated);
  std::map<std::string, GitFile> f;
  for (auto& x : d.files) f[x.path] = x;
  struct Want {
    std::string path, old_path, status;
    int64_t add, del;
    bool binary;
  } want[] = {{"p1.txt", "", "added", 0, 0, false},       {"p2.txt", "", "added", 0, 0, false},
              {"q-gone.txt", "", "deleted", 0, 1, false}, {"r-new.txt", "m-old.txt", "renamed", 1, 0, false},
              {"y.txt", "", "modified", 1, 0, false},     {"z.bin", "", "modified", 0, 0, true}};
  std::string got;
  for (auto& x : d.files) got += x.path + " ";
  ASSERT_EQ(d.files.size(), std::size(want)) << got;
  for (auto& w : want) {
    ASSERT_TRUE(f.count(w.path)) << w.path;
    EXPECT_EQ(f[w.path].status, w.status) << w.path;
    EXPECT_EQ(f[w.path].old_path, w.old_path) << w.path;
    EXPECT_EQ(f[w.path].binary, w.binary) << w.path;
    if (w.path != "p1.txt" && w.path != "p2.txt") {  // the patch's text stops in p2.txt
      EXPECT_EQ(f[w.path].add, w.add) << w.path;
      EXPECT_EQ(f[w.path].del, w.del) << w.path;
      EXPECT_EQ(f[w.path].diff, "") << w.path;
      EXPECT_EQ(f[w.path].too_large, !w.binary) << w.path;
    }
  }
}

// Diffs write nothing into the repository's object store (the blobs of new
// files and the trees they need stay in the script's own folder), in a
// repository of its own and in a linked worktree.
TEST_F(UserRepo, DiffsWriteNoObjectsIntoTheRepository) {
  struct Case {
    const char* name;
    std::string setup;
  } cases[] = {
      {"a repository", "true"},
      {"a linked worktree's main repository", "git worktree add -q ../linked-wt 2>/dev/null; true"},
  };
  for (auto& c : cases) {
    fresh("echo s > staged.txt && git add staged.txt && " + c.setup);
    ASSERT_EQ(run(checkpointScript, {"t1", kDefaultGitEmail}).code, 0);
    sh(ws, "git branch side");
    testing::Spit(ws + "/new.txt", "a new file\n");
    testing::Spit(ws + "/a.txt", "changed\n");
    const std::string objects = "find .git/objects -type f | sort";
    const std::string before = sh(ws, objects), repo = state();
    for (const char* mode : {"uncommitted", "unstaged", "staged"})
      EXPECT_FALSE(diff(mode).files.empty()) << c.name << " " << mode;
    EXPECT_EQ(paths(diff("turn", "t1")), std::set<std::string>({"a.txt", "new.txt"})) << c.name;
    EXPECT_FALSE(diff("branch", "side").files.empty()) << c.name;
    EXPECT_EQ(sh(ws, objects), before) << c.name;
    EXPECT_EQ(state(), repo) << c.name;
    sh(ws, "git worktree prune; rm -rf ../linked-wt");
  }
}

}  // namespace
}  // namespace pelmora::sandbox
