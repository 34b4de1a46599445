// Turn checkpoints and the git review of a remote sandbox. Everything git does
// runs inside the sandbox as shell scripts through Backend::Exec: the server
// only builds scripts with quoted arguments and parses their text output.
//
// Scripts report by exit code: 44 no workspace or repository, 45 nothing to
// commit, 46 a repository git refuses to use (owned by another user), 3 a ref
// the diff cannot find (or an unknown mode). Request values reach a script
// only as single-quoted positional parameters.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace pelmora::sandbox {

class Backend;

// The turns that have claimed their checkpoint, remembered up to kMaxClaims
// (the oldest is forgotten first). Safe for concurrent use.
class Checkpoints {
 public:
  // True exactly once per turn identifier while it is remembered.
  bool claim(const std::string& turn);
  // True the first time a sandbox's repository is refused by git (it is
  // reported once, not at every turn).
  bool firstRefusal(const std::string& sandbox);

 private:
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;
  std::unordered_set<std::string> refused_;
  std::deque<std::string> refused_order_;
};
inline constexpr size_t kMaxClaims = 4096;

// The committer e-mail of checkpoints, and of commits in a repository without its own.
inline constexpr const char* kDefaultGitEmail = "agent@pelmora.app";

// Takes the turn's checkpoint (refs/pelmora/turns/<turn>) once per turn:
// a snapshot commit of the working tree that leaves HEAD, branches, index and
// files untouched. Never fails its caller: a failure is logged as the warning
// "sandbox checkpoint" (a repository that git refuses to use, once per
// sandbox). Turn identifiers outside ^[A-Za-z0-9_-]{1,64}$ are skipped.
void checkpoint(const base::Ctx& ctx, Backend& backend, Checkpoints& claims, const std::string& sandbox,
                const std::string& turn, const std::string& gitEmail);
bool validTurnID(const std::string& turn);

// The text in single quotes for a POSIX shell; a quote inside becomes '\''.
std::string shellQuote(const std::string& text);
// "set -- " with every argument quoted and followed by a blank, a line feed, then body.
std::string script(const std::string& body, const std::vector<std::string>& args);

// The scripts. Parameters:
//   checkpointScript  $1 turn, $2 committer e-mail          0 done, 1 failed, 46 refused
//   diffScript        $1 mode, $2 ref, $3 to                0 output, 3 unknown ref or mode, 46
//   stageScript       $1 "stage"|"unstage", $2... paths     0, 44 no repository, 46, else git's failure
//   commitScript      $1 message, $2 "all"|"", $3 e-mail    0 (hash last), 44, 45 nothing staged, 46
// Each works in a private temporary folder that goes with the script, also
// when the script is killed; the repository's index is written only by
// staging and committing.
extern const std::string checkpointScript;
extern const std::string diffScript;
extern const std::string stageScript;
extern const std::string commitScript;

inline constexpr int kExitRefused = 46;

// The patch is cut in the sandbox after this many bytes; a file's diff text
// over kMaxFileDiff bytes is left out of the answer.
inline constexpr size_t kMaxPatch = 6000000;
inline constexpr size_t kMaxFileDiff = 524288;

struct GitCommit {
  std::string sha;
  int64_t time = 0;  // committer time, Unix seconds
  std::string subject;
};

// A changed file's status; kept as its word in GitFile::status (base/words.h).
enum class GitStatus { Modified, Added, Deleted, Renamed };
const std::string& ToWire(GitStatus s);  // "modified", "added", ...

struct GitFile {
  std::string path;                                  // the new path of a rename
  std::string old_path;                              // renames only
  std::string status = ToWire(GitStatus::Modified);  // a GitStatus
  int64_t add = 0, del = 0;
  bool binary = false;
  bool too_large = false;
  std::string diff;  // hunks from the first "@@" on; empty when binary or too large
  // A name that is not valid UTF-8 shows in path (old_path) with U+FFFD in
  // the JSON; its bytes go along here, percent-encoded as a URL query
  // component (QueryEscape): the form the file routes' ?path= and the stage
  // route's "paths_escaped" take back. Empty for every other name.
  std::string path_escaped, old_path_escaped;
};

struct GitDiff {
  bool repo = true;
  std::string branch;  // empty on a detached HEAD
  std::string base;    // main or master, when it exists and is not the current branch
  bool checkpoint = true;
  std::vector<GitCommit> commits;  // newest first, at most 30
  std::vector<GitFile> files;
  bool truncated = false;
};

base::Json ToJSON(const GitCommit&);
base::Json ToJSON(const GitFile&);
base::Json ToJSON(const GitDiff&);

// The diff script's output: its record lines, then an optional patch.
GitDiff parseGit(const std::string& out);
std::vector<GitFile> parsePatch(const std::string& patch);
// The path of a "diff --git " line: the name both sides share ("a/P b/P"),
// else what follows the last " b/", or the b side unquoted when git C-quoted
// it (a name with a quote, a backslash or a control character in it).
std::string headerPath(const std::string& line);
// A name as git writes it in a patch: unquoted when it begins with a double
// quote (C escapes, octal bytes included), else unchanged.
std::string unquoteName(std::string_view name);

}  // namespace pelmora::sandbox
