/*
 * Runs git inside a sandbox workspace through Backend::Exec and reads back what it printed. Each
 * script (checkpoint, diff, stage, commit) is one bash text: a shared prelude that enters
 * /workspace and sets up a private temporary folder and helper functions, followed by its own
 * body. script() prepends the arguments as positional parameters. checkpoint first claims the turn
 * in the shared Checkpoints, then snapshots the working files as a commit under
 * refs/pelmora/turns/<turn>. The diff script's output (marker lines led by byte 0x1E, a patch and,
 * after a cut, two lists) is turned into a GitDiff by parseGit, parsePatch and addListed.
 */
#include "sandbox/git.h"

#include <re2/re2.h>

#include <chrono>
#include <map>

#include "agent/fields.h"
#include "base/log.h"
#include "base/text.h"
#include "base/words.h"
#include "sandbox/backend.h"
#include "sandbox/client.h"
#include "sandbox/tools.h"

namespace pelmora::sandbox {

// The fixed word of each GitStatus; nullptr for a value outside the four.
static const std::string* word(GitStatus s) {
  static const std::string w[] = {"modified", "added", "deleted", "renamed"};
  switch (s) {
    case GitStatus::Modified: return &w[0];
    case GitStatus::Added: return &w[1];
    case GitStatus::Deleted: return &w[2];
    case GitStatus::Renamed: return &w[3];
  }
  return nullptr;
}

const std::string& ToWire(GitStatus s) { return base::WordOf(s); }

// ---- claims and the checkpoint step ----

bool Checkpoints::claim(const std::string& turn) {
  // Remembers at most kMaxClaims turns and drops the oldest first, so a dropped turn could be
  // claimed again.
  std::lock_guard g(mu_);
  // insert fails on a duplicate, so only the first call for a remembered turn returns true.
  if (!seen_.insert(turn).second) return false;
  order_.push_back(turn);
  if (order_.size() > kMaxClaims) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

// The same bounded first-time set, kept per sandbox: true only for the first refusal while that
// sandbox is among the newest kMaxClaims recorded.
bool Checkpoints::firstRefusal(const std::string& sandbox) {
  std::lock_guard g(mu_);
  if (!refused_.insert(sandbox).second) return false;
  refused_order_.push_back(sandbox);
  if (refused_order_.size() > kMaxClaims) {
    refused_.erase(refused_order_.front());
    refused_order_.pop_front();
  }
  return true;
}

bool validTurnID(const std::string& turn) {
  // 1 to 64 letters, digits, '_' or '-'; the turn goes into a ref name and a script argument.
  static const re2::RE2 pattern("[A-Za-z0-9_-]{1,64}");
  return re2::RE2::FullMatch(turn, pattern);
}

// Runs at most once per turn id while the id stays among the remembered claims. It is bounded to
// 90 seconds both by its context and by the request's own timeout. Success is silent. A
// kExitRefused code is logged only at a sandbox's first refusal, and every other failure is logged
// with its output cut by truncate to 400.
void checkpoint(const base::Ctx& ctx, Backend& backend, Checkpoints& claims, const std::string& sandbox,
                const std::string& turn, const std::string& gitEmail) {
  if (!validTurnID(turn)) return;
  // The claim comes first: a failed checkpoint is not tried again in the same turn.
  if (!claims.claim(turn)) return;
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(90));
  std::string out;
  ExecRequest req;
  // $1 is the turn and $2 the committer email.
  req.command = script(checkpointScript, {turn, gitEmail});
  req.timeout = 90;
  auto r = backend.Exec(c, sandbox, req, [&](const std::string& piece) { out += piece; });
  // Ends the timeout's context as soon as Exec has returned.
  cancel();
  if (!r.err && r.value == 0) return;
  // A refused repository stays refused on every later turn, so only its first refusal per sandbox
  // is logged.
  if (!r.err && r.value == kExitRefused && !claims.firstRefusal(sandbox)) return;
  base::LogWarn("sandbox checkpoint", {{"turn", turn},
                                       {"code", std::to_string(r.err ? -1 : r.value)},
                                       {"err", base::Text(r.err)},
                                       {"out", truncate(out, 400)}});
}

// ---- scripts ----

std::string shellQuote(const std::string& text) {
  // Single quotes keep every byte literal. A quote inside closes the string, adds an escaped quote
  // and reopens it, so it's becomes 'it'\''s'.
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'')
      out += "'\\''";
    else
      out += ch;
  }
  return out + "'";
}

// Makes the arguments $1, $2 and so on for the body: script(body, {"t1", "a@b"}) begins "set --
// 't1' 'a@b' " and a line feed.
std::string script(const std::string& body, const std::vector<std::string>& args) {
  std::string s = "set -- ";
  for (const auto& a : args) s += shellQuote(a) + " ";
  return s + "\n" + body;
}

namespace {

// The start of every git script. onMissing runs when the sandbox has no
// /workspace folder: each script reports that in its own way.
std::string gitPrelude(const std::string& onMissing) {
  // When cd fails, onMissing runs in a brace group, so an exit in it ends the script. checkpoint
  // passes "exit 0", the diff script a norepo marker, and stage and commit "exit 44". The text
  // after it holds the helpers every script shares: the private $pm_t folder and its cleanup,
  // pm_whole, pm_lim, pm_repo, pm_spec, pm_tree and worktree.
  return "cd /workspace 2>/dev/null || { " + onMissing + "; }\n" +
         R"SH(export GIT_OPTIONAL_LOCKS=0 GIT_TERMINAL_PROMPT=0
# The exclusions below are pathspec magic.
unset GIT_LITERAL_PATHSPECS GIT_GLOB_PATHSPECS GIT_NOGLOB_PATHSPECS GIT_ICASE_PATHSPECS
# The script's private folder (its index copies and lists). It goes on every
# path: the trap on a normal end or a signal, and for a script killed outright
# (at its time limit) a detached watcher that removes it once this shell is
# gone. Both wait for a pm_whole job that still runs ($pm_t/job).
pm_t=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-git.XXXXXX") || exit 1
pm_alive() { [ -s "$pm_t/job" ] && kill -0 "$(cat "$pm_t/job" 2>/dev/null)" 2>/dev/null; }
trap 'pm_alive || rm -rf -- "$pm_t"' EXIT
trap 'exit 143' HUP INT TERM
if command -v setsid >/dev/null 2>&1; then
  setsid sh -c 'while kill -0 "$1" 2>/dev/null || { [ -s "$2/job" ] && kill -0 "$(cat "$2/job" 2>/dev/null)" 2>/dev/null; }
    do sleep 0.5; done; rm -rf -- "$2"' pm-watch "$$" "$pm_t" </dev/null >/dev/null 2>&1 &
fi
# pm_whole FUNCTION ARGS...: runs a step that writes the repository's index or
# refs to its end, in a process group of its own: what ends this script (the
# client leaving, the time limit, a signal to its group) never kills git while
# it holds a lock that it could then not remove. Its output follows when it ends.
pm_whole() {
  set -m
  ( printf '%s\n' "$BASHPID" > "$pm_t/job"; "$@" ) </dev/null >"$pm_t/job.out" 2>&1 &
  set +m
  printf '%s\n' "$!" > "$pm_t/job"
  wait "$!"
  pm_st=$?
  cat -- "$pm_t/job.out"
  return "$pm_st"
}
# pm_lim COMMAND...: the command's own time limit inside pm_whole; on SIGTERM
# git removes its lock before it ends.
pm_lim() {
  if command -v timeout >/dev/null 2>&1; then timeout -s TERM 300 "$@"; else "$@"; fi
}
# pm_repo: 0 inside a work tree, 1 in none, 2 in one that git refuses to use
# (owned by another user: "dubious ownership").
pm_repo() {
  git rev-parse --is-inside-work-tree >/dev/null 2>&1 && return 0
  git -c safe.directory='*' rev-parse --is-inside-work-tree >/dev/null 2>&1 && return 2
  return 1
}
pm_refused() {
  echo 'git refuses the repository in /workspace: dubious ownership (it belongs to another user)'
  exit 46
}
# pm_copy FILE: a copy of the repository's index that keeps its times (git
# then still re-reads a file changed in the second the index was written);
# no file when the repository has no index.
pm_copy() {
  rm -f -- "$1"
  pm_idx=$(git rev-parse --git-path index) || return 1
  [ ! -f "$pm_idx" ] || cp -p -- "$pm_idx" "$1"
}
# pm_spec FILE [NESTED]: the pathspecs of everything but the untracked, not
# ignored regular files over 5 MiB, NUL-separated: "." and one literal
# exclusion per such file. One listing and one find for the whole tree; a
# file gone before find sees it is no failure. With NESTED, the untracked
# repositories nested in the tree (git lists each as a folder) are excluded
# too and their folders listed in NESTED.
pm_spec() {
  printf '.\0' > "$1" && git ls-files -o --exclude-standard -z > "$1.o" || return 1
  sed -z 's|^|./|' "$1.o" |
    { xargs -0 -r sh -c 'exec find "$@" -maxdepth 0 -type f -size +5242880c -print0 2>/dev/null' pm-find || :; } |
    sed -z 's|^\./|:(exclude,literal)|' >> "$1" || return 1
  [ -n "$2" ] || return 0
  { grep -z '/$' "$1.o" || :; } | sed -z 's|/$||' > "$2" && sed -z 's|^|:(exclude,literal)|' "$2" >> "$1"
}
# pm_tree INDEX: stages every working file but those of pm_spec into INDEX,
# the way git add -A does (the user's ignore rules apply), for snapshots; run
# at the top of a work tree. Unlike git add -A: a file that vanishes while git stages it is left out (git
# stops at it; the stage is tried again without it). A repository nested in
# the tree that the tree does not track is taken as plain files, as far as
# four levels deep (its own ignore files apply): the snapshot then holds what
# a turn changed in a repository it cloned or made.
pm_tree() {
  pm_d=$((${pm_d:-0} + 1))
  pm_spec "$pm_t/spec$pm_d" "$pm_t/nested$pm_d" || return 1
  pm_n=0
  until LC_ALL=C GIT_INDEX_FILE="$1" git add -A --pathspec-from-file="$pm_t/spec$pm_d" --pathspec-file-nul \
    2>"$pm_t/err$pm_d"; do
    pm_gone=$(sed -n -e "s/^fatal: unable to stat '\(.*\)': No such file or directory\$/\1/p" \
      -e 's/^error: open("\(.*\)"): No such file or directory$/\1/p' "$pm_t/err$pm_d" | head -n 1)
    pm_n=$((pm_n + 1))
    if [ -z "$pm_gone" ] || [ "$pm_n" -gt 100 ]; then
      cat -- "$pm_t/err$pm_d" >&2
      return 1
    fi
    printf ':(exclude,literal)%s\0' "$pm_gone" >> "$pm_t/spec$pm_d"
  done
  [ "$pm_d" -le 4 ] || return 0
  while IFS= read -r -d '' pm_nest; do
    pm_sub=$(cd -- "$pm_nest" && GIT_DIR="$pm_gd" GIT_WORK_TREE="$PWD" GIT_INDEX_FILE="$pm_t/n$pm_d" &&
      export GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE && rm -f -- "$GIT_INDEX_FILE" && pm_tree "$GIT_INDEX_FILE" &&
      git write-tree) || return 1
    GIT_INDEX_FILE="$1" git read-tree --prefix="$pm_nest/" "$pm_sub" || return 1
  done < "$pm_t/nested$pm_d"
}
# worktree: prints the tree of the working files, staged into a private copy
# of the index, without touching the repository's own index; git's messages
# go to standard error.
worktree() {
  pm_gd=$(cd -- "$(git rev-parse --git-dir)" && pwd) || return 1
  pm_copy "$pm_t/worktree" && (pm_tree "$pm_t/worktree" >&2) && GIT_INDEX_FILE="$pm_t/worktree" git write-tree
}
# pm_snapshots: the git calls of snapshots and reviews run none of the
# user's hooks and add no shared index files.
pm_snapshots() {
  git() { command git -c core.hooksPath=/dev/null -c core.splitIndex=false "$@"; }
}
)SH";
}

}  // namespace

// $1 is the turn and $2 the email, and hooks are switched off by pm_snapshots. A refused
// repository exits through pm_refused, and a folder with no repository gets a fresh one on main
// with default excludes. An existing ref for the turn ends the script at once with success, so a
// repeated run adds nothing. The working files' tree becomes a commit whose parent is HEAD when
// there is one, and only the turn's ref is set to it.
const std::string checkpointScript = gitPrelude("exit 0") + R"SH(pm_snapshots
pm_repo
case $? in
  2) pm_refused ;;
  1)
    # Only a workspace without any repository gets one: a .git that git cannot use is not replaced.
    if [ -e .git ] || [ -L .git ]; then echo 'git cannot use /workspace/.git'; exit 1; fi
    git init -q -b main . || exit 1
    mkdir -p .git/info && printf '%s\n' 'node_modules/' '.venv*/' 'venv/' '__pycache__/' '*.pyc' '.next/' '.turbo/' \
      '.cache/' '.pnpm-store/' '.npm/' '.DS_Store' >> .git/info/exclude || exit 1 ;;
esac
cd "$(git rev-parse --show-toplevel)" || exit 1
git rev-parse -q --verify "refs/pelmora/turns/$1" >/dev/null && exit 0
tree=$(worktree 2>&1 >"$pm_t/tree") && tree=$(cat "$pm_t/tree") && [ -n "$tree" ] || { printf '%s\n' "$tree"; exit 1; }
export GIT_AUTHOR_NAME=Pelmora GIT_COMMITTER_NAME=Pelmora GIT_AUTHOR_EMAIL="$2" GIT_COMMITTER_EMAIL="$2"
if head=$(git rev-parse -q --verify 'HEAD^{commit}' 2>/dev/null); then
  c=$(git -c user.name=Pelmora -c user.email="$2" commit-tree "$tree" -p "$head" -m "pelmora checkpoint $1") || exit 1
else
  c=$(git -c user.name=Pelmora -c user.email="$2" commit-tree "$tree" -m "pelmora checkpoint $1") || exit 1
fi
git update-ref "refs/pelmora/turns/$1" "$c" || exit 1
)SH";

// $1 is the mode and $2 and $3 its names; an unknown mode or a name starting with '-' exits 3. It
// prints the current branch, main or master as base when that is not current, and up to 30
// commits. It then prints the patch from tree a to tree b, cut at 6000000 bytes; after a cut come
// numstat and name-status lists for all files. In turn mode, a is the checkpoint of $2 and b the
// checkpoint of $3 or, without one, the working files.
const std::string diffScript = gitPrelude("printf '\\036norepo\\n'; exit 0") + R"SH(set -o pipefail
pm_snapshots
pm_repo
case $? in
  1) printf '\036norepo\n'; exit 0 ;;
  2) pm_refused ;;
esac
cd "$(git rev-parse --show-toplevel)" || exit 1
case $2 in -*) exit 3 ;; esac
case $3 in -*) exit 3 ;; esac
# The objects a review writes (blobs of new and changed files, trees) go to
# a folder of the reviews' own beside the repository's objects, read with
# them: the repository's store gains no dangling objects. One folder a day,
# shared by the day's reviews (they need not hash again what an earlier one
# stored); those older than yesterday's are removed.
pm_od=$(git rev-parse --git-path objects) && pm_od=$(cd -- "$pm_od" && pwd) || exit 1
pm_rd=$(cd -- "$(git rev-parse --git-common-dir)" && pwd)/pelmora || exit 1
pm_day=$(($(date +%s) / 86400))
for pm_old in "$pm_rd"/review-objects.*; do
  pm_n=${pm_old##*.}
  case $pm_n in '' | *[!0-9]*) continue ;; esac
  [ "$pm_n" -ge $((pm_day - 1)) ] || rm -rf -- "$pm_old"
done
mkdir -p "$pm_rd/review-objects.$pm_day" || exit 1
export GIT_OBJECT_DIRECTORY="$pm_rd/review-objects.$pm_day"
export GIT_ALTERNATE_OBJECT_DIRECTORIES="$pm_od${GIT_ALTERNATE_OBJECT_DIRECTORIES:+:$GIT_ALTERNATE_OBJECT_DIRECTORIES}"
E=$(git hash-object -t tree /dev/null) || exit 1
H=$(git rev-parse -q --verify 'HEAD^{tree}' 2>/dev/null) || H=$E
# The index's tree, written from a private copy: the repository's index is
# never written and its lock never needed.
pm_copy "$pm_t/index" && I=$(GIT_INDEX_FILE="$pm_t/index" git write-tree 2>/dev/null) || I=$H
cur=$(git symbolic-ref -q --short HEAD 2>/dev/null)
printf '\036branch %s\n' "$cur"
for n in main master; do
  if [ "$n" != "$cur" ] && git show-ref -q --verify "refs/heads/$n"; then printf '\036base %s\n' "$n"; break; fi
done
git log -n 30 --format='%x1ecommit %H%x09%ct%x09%s' HEAD 2>/dev/null
case $1 in
  turn)
    a=$(git rev-parse -q --verify "refs/pelmora/turns/$2^{tree}" 2>/dev/null) || { printf '\036nocheckpoint\n'; exit 0; }
    if [ -z "$3" ] || ! b=$(git rev-parse -q --verify "refs/pelmora/turns/$3^{tree}" 2>/dev/null); then
      b=$(worktree) || exit 1
    fi ;;
  uncommitted) a=$H; b=$(worktree) || exit 1 ;;
  unstaged) a=$I; b=$(worktree) || exit 1 ;;
  staged) a=$H; b=$I ;;
  commit)
    c=$(git rev-parse -q --verify "$2^{commit}" 2>/dev/null) || exit 3
    b=$(git rev-parse "$c^{tree}") || exit 1
    a=$(git rev-parse -q --verify "$c^1^{tree}" 2>/dev/null) || a=$E ;;
  branch)
    git show-ref -q --verify "refs/heads/$2" || exit 3
    m=$(git merge-base HEAD "refs/heads/$2" 2>/dev/null) || exit 3
    a=$(git rev-parse "$m^{tree}") || exit 1
    b=$(worktree) || exit 1 ;;
  *) exit 3 ;;
esac
printf '\036patch\n'
# Names outside ASCII come C-quoted (octal bytes): they cross the service's
# text stream intact, valid UTF-8 or not.
git -c core.quotePath=true diff --no-color --no-ext-diff --src-prefix=a/ --dst-prefix=b/ -M -U3 "$a" "$b" 2>/dev/null |
  head -c 6000000
st=("${PIPESTATUS[@]}")
# git ends on a broken pipe (141) only when head cut the patch: that is the truncation.
if [ "${st[0]}" -ne 0 ] && ! { [ "${st[0]}" -eq 141 ] && [ "${st[1]}" -eq 0 ]; }; then exit 1; fi
[ "${st[1]}" -eq 0 ] || exit 1
# A cut patch is followed by every file's counts and status (git's -z lists
# with 0x1F between the fields): the files past the cut are listed too.
if [ "${st[0]}" -eq 141 ]; then
  printf '\n\036stat\n'
  git diff --no-color --no-ext-diff -M --numstat -z "$a" "$b" | tr '\000' '\037' || exit 1
  printf '\n\036names\n'
  git diff --no-color --no-ext-diff -M --name-status -z "$a" "$b" | tr '\000' '\037' || exit 1
fi
)SH";

// $1 is stage or unstage, and the rest are paths taken literally. A rename counts as one change:
// its old path joins the list when its new path, or a folder holding it, is given. For stage,
// renames are found by staging into a private index copy; for unstage, by comparing the index with
// HEAD. pm_whole then changes the index with git add -A, git reset, or git rm --cached before any
// commit exists.
const std::string stageScript = gitPrelude("exit 44") + R"SH(pm_repo
case $? in
  1) exit 44 ;;
  2) pm_refused ;;
esac
cd "$(git rev-parse --show-toplevel)" || exit 1
op=$1
shift
# Paths are names, never patterns: a file named * stages only itself.
export GIT_LITERAL_PATHSPECS=1
# pm_renamed LIST PATHS...: the old paths, NUL-separated, of the renames in
# git's name-status LIST (-z) whose new path is one of PATHS or lies in one.
pm_renamed() {
  pm_l=$1
  shift
  while IFS= read -r -d '' pm_s; do
    case $pm_s in
      R*)
        IFS= read -r -d '' pm_old && IFS= read -r -d '' pm_new || break
        for p; do
          case $pm_new in "$p" | "$p"/*) printf '%s\0' "$pm_old"; break ;; esac
        done ;;
      *) IFS= read -r -d '' pm_old || break ;;
    esac
  done < "$pm_l"
}
# A rename is one change: staging or unstaging its new path takes its old
# path along, as the review showed them (the unstaged view compares the
# index with the working files, untracked ones included).
case $op in
  stage)
    git ls-files -d -z > "$pm_t/deleted" || exit 1
    if [ -s "$pm_t/deleted" ]; then
      pm_copy "$pm_t/r" && I=$(GIT_INDEX_FILE="$pm_t/r" git write-tree) &&
        xargs -0 sh -c 'GIT_INDEX_FILE="$0" exec git add -A -- "$@"' "$pm_t/r" "$@" < "$pm_t/deleted" &&
        GIT_INDEX_FILE="$pm_t/r" git diff-index --cached -M --name-status -z "$I" > "$pm_t/renames" || exit 1
    fi ;;
  unstage)
    if git rev-parse -q --verify HEAD >/dev/null 2>&1; then
      git diff-index --cached -M --name-status -z HEAD > "$pm_t/renames" || exit 1
    fi ;;
esac
if [ -s "$pm_t/renames" ]; then
  mapfile -d '' pm_olds < <(pm_renamed "$pm_t/renames" "$@")
  set -- "$@" "${pm_olds[@]}"
fi
pm_stage() {
  case $op in
    stage) pm_lim git add -A -- "$@" ;;
    unstage)
      if git rev-parse -q --verify HEAD >/dev/null 2>&1; then pm_lim git reset -q -- "$@"
      else pm_lim git rm -r -q --cached --ignore-unmatch -- "$@"; fi ;;
    *) return 2 ;;
  esac
}
pm_whole pm_stage "$@"
)SH";

// $1 is the message, $2 "all" to stage every change first (untracked files over 5 MiB left out by
// pm_spec), and $3 the fallback email. Exits 45 when nothing is staged. Otherwise it commits under
// the repository's configured name and email, or Pelmora and $3 when these are unset, and prints
// the new HEAD.
const std::string commitScript = gitPrelude("exit 44") + R"SH(pm_repo
case $? in
  1) exit 44 ;;
  2) pm_refused ;;
esac
cd "$(git rev-parse --show-toplevel)" || exit 1
pm_commit() {
  if [ "$2" = all ]; then
    pm_spec "$pm_t/spec" && pm_lim git add -A --pathspec-from-file="$pm_t/spec" --pathspec-file-nul || return
  fi
  git diff --cached --quiet 2>/dev/null && return 45
  n=$(git config user.name) && [ -n "$n" ] || n=Pelmora
  e=$(git config user.email) && [ -n "$e" ] || e=$3
  pm_lim git -c user.name="$n" -c user.email="$e" commit -q -m "$1" || return
  git rev-parse HEAD
}
pm_whole pm_commit "$@"
)SH";

// ---- records ----

template <class V, agent::Rec<GitCommit> R>
void fields(V& v, R& c) {
  // The JSON field names of a commit record, walked alike by the encoder.
  v.req("sha", c.sha).req("time", c.time).req("subject", c.subject);
}

template <class V, agent::Rec<GitFile> R>
void fields(V& v, R& f) {
  v.req("path", f.path).opt("old_path", f.old_path).req("status", f.status).req("add", f.add).req("del", f.del);
  v.opt("binary", f.binary).opt("too_large", f.too_large).req("diff", f.diff);
  // parseGit fills the escaped fields only for names that are not valid UTF-8.
  v.opt("path_escaped", f.path_escaped).opt("old_path_escaped", f.old_path_escaped);
}

template <class V, agent::Rec<GitDiff> R>
void fields(V& v, R& d) {
  v.req("repo", d.repo).opt("branch", d.branch).opt("base", d.base).req("checkpoint", d.checkpoint);
  v.req("commits", d.commits).req("files", d.files).opt("truncated", d.truncated);
}

base::Json ToJSON(const GitCommit& c) { return agent::JsonWriter::encode(c); }
base::Json ToJSON(const GitFile& f) { return agent::JsonWriter::encode(f); }
base::Json ToJSON(const GitDiff& d) { return agent::JsonWriter::encode(d); }

// ---- parsing ----

namespace {

// The byte the diff script prints before each marker word and git log before each commit line.
constexpr char RS = '\x1e';

// A non-negative decimal, or 0 for anything else: empty text, a sign, any non-digit, or more than
// 18 digits (the most that cannot overflow int64). numstat's "-" for a binary file thus gives 0.
int64_t decimal(const std::string& s) {
  if (s.empty() || s.size() > 18) return 0;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return v;
}

}  // namespace

namespace {

// Reads one C-quoted name at the start of s (which begins with a double
// quote); false when it does not end. *used is its length, quotes included.
bool unquoteAt(std::string_view s, std::string* out, size_t* used) {
  out->clear();
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      *used = i + 1;
      return true;
    }
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    c = s[i];
    // One to three octal digits make one byte: "\101" gives 65, and "\1012" gives 65 then '2'.
    if (c >= '0' && c <= '7') {
      int v = 0, n = 0;
      for (; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n, ++i) v = v * 8 + (s[i] - '0');
      // Steps back onto the last digit, since the outer loop's ++i moves past it.
      --i;
      *out += static_cast<char>(v);
      continue;
    }
    switch (c) {
      case 'a': *out += '\a'; break;
      case 'b': *out += '\b'; break;
      case 't': *out += '\t'; break;
      case 'n': *out += '\n'; break;
      case 'v': *out += '\v'; break;
      case 'f': *out += '\f'; break;
      case 'r': *out += '\r'; break;
      default: *out += c;  // a quote or a backslash
    }
  }
  return false;
}

// Strips "a/" or "b/" when the name starts with it: ("b/x", "b/") gives "x".
std::string withoutSide(std::string name, const char* side) { return name.starts_with(side) ? name.substr(2) : name; }

}  // namespace

std::string unquoteName(std::string_view name) {
  std::string out;
  size_t used = 0;
  // A name that is not quoted, or whose closing quote is missing, comes back unchanged.
  if (name.empty() || name[0] != '"' || !unquoteAt(name, &out, &used)) return std::string(name);
  return out;
}

// Takes the new path from a "diff --git" header. Quoted sides are read with unquoteAt. For
// unquoted ones the same-path form is tried first, then the text after the last " b/".
std::string headerPath(const std::string& line) {
  std::string rest = line.starts_with("diff --git ") ? line.substr(11) : line;
  std::string a, b;
  size_t used = 0;
  if (!rest.empty() && rest.back() == '"') {
    // The b side is quoted; an unquoted a side holds no quote.
    size_t at = rest.find('"');
    // A quoted a side: the b side starts one blank after its closing quote.
    if (at == 0) at = unquoteAt(rest, &a, &used) ? used + 1 : std::string::npos;
    if (at < rest.size() && rest[at] == '"' && unquoteAt(std::string_view(rest).substr(at), &b, &used))
      return withoutSide(b, "b/");
  } else if (!rest.empty() && rest[0] == '"' && unquoteAt(rest, &a, &used) && used < rest.size()) {
    return withoutSide(rest.substr(used + 1), "b/");  // a quoted a side, then a blank
  }
  // Every change but a rename names one path twice, "a/P b/P": P is the
  // second half, whatever " b/" it holds (a folder "Plan b", say).
  if (rest.starts_with("a/") && rest.size() >= 5 && (rest.size() - 5) % 2 == 0) {
    // rest is "a/" + P + " b/" + P, so P is (size − 5) / 2 bytes: "a/Plan b/f b/Plan b/f" has size
    // 21, which gives the 8-byte P "Plan b/f".
    size_t n = (rest.size() - 5) / 2;
    if (rest.compare(2 + n, 3, " b/") == 0 && rest.compare(2, n, rest, 5 + n, n) == 0) return rest.substr(5 + n);
  }
  // A rename names two different paths, and the last " b/" splits them.
  auto at = rest.rfind(" b/");
  return at == std::string::npos ? rest : rest.substr(at + 3);
}

// Splits the patch into one GitFile per "diff --git" header. Header lines before the first "@@"
// give the status, paths and binary mark. From the first "@@" on, each line counts as an add or a
// delete by its first byte and goes into the kept text, so diff holds hunks but no headers. A text
// over kMaxFileDiff is dropped and marked too_large, while its counts stay.
std::vector<GitFile> parsePatch(const std::string& patch) {
  std::vector<GitFile> files;
  std::string text = patch;
  // One trailing line feed goes, so the loop sees no empty last line, yet it still reads a last
  // line without one.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return files;
  bool have = false, hunks = false;
  GitFile cur;
  std::string buf;
  auto finish = [&] {
    // Text before the first header belongs to no file.
    if (!have) return;
    if (buf.size() <= kMaxFileDiff)
      cur.diff = std::move(buf);
    else
      cur.too_large = true;
    files.push_back(std::move(cur));
    cur = GitFile{};
    buf.clear();
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.starts_with("diff --git ")) {
      finish();
      have = true;
      hunks = false;
      cur.path = headerPath(std::string(line));
      continue;
    }
    if (!have) continue;
    if (!hunks) {
      if (line.starts_with("new file mode"))
        cur.status = ToWire(GitStatus::Added);
      else if (line.starts_with("deleted file mode"))
        cur.status = ToWire(GitStatus::Deleted);
      else if (line.starts_with("rename from ")) {
        cur.status = ToWire(GitStatus::Renamed);
        // 12 is the length of "rename from ".
        cur.old_path = unquoteName(line.substr(12));
      } else if (line.starts_with("rename to "))
        cur.path = unquoteName(line.substr(10));
      else if (line.starts_with("+++ \"b/"))
        cur.path = withoutSide(unquoteName(line.substr(4)), "b/");
      else if (line.starts_with("+++ b/")) {
        // git ends the line with a tab when the name has a blank in it (a tab
        // in a name would have been quoted).
        cur.path = std::string(line.substr(6));
        if (!cur.path.empty() && cur.path.back() == '\t') cur.path.pop_back();
      } else if (line.starts_with("Binary files "))
        cur.binary = true;
      else if (line.starts_with("@@"))
        hunks = true;
      // Header lines are never kept or counted; the "@@" line falls through and is kept.
      if (!hunks) continue;
    }
    // Lines starting "---" or "+++" are counted only here, inside hunks, as a removed or an added
    // line.
    if (!line.empty() && line[0] == '+')
      ++cur.add;
    else if (!line.empty() && line[0] == '-')
      ++cur.del;
    buf.append(line);
    buf += '\n';
  }
  // The last file has no header after it to close it.
  finish();
  return files;
}

namespace {

// The lists that follow a cut patch: "\n" RS "stat\n" and git's numstat
// -z, "\n" RS "names\n" and its name-status -z, fields split by 0x1F. A
// file the patch did not reach is added with its counts and status, without
// its text (too_large).
void addListed(const std::string& lists, std::vector<GitFile>& files) {
  static const std::string statMark = "\n\x1estat\n", namesMark = "\n\x1enames\n";
  if (!lists.starts_with(statMark)) return;
  size_t at = lists.find(namesMark);
  if (at == std::string::npos) return;
  auto stat = base::Split(lists.substr(statMark.size(), at - statMark.size()), "\x1f");
  auto names = base::Split(lists.substr(at + namesMark.size()), "\x1f");
  std::map<std::string, size_t> byPath;
  // The files the patch reached, by path, so they are not listed twice.
  for (size_t i = 0; i < files.size(); ++i) byPath[files[i].path] = i;
  size_t s = 0, n = 0;
  // Walks both lists in step, one file per round, and stops at the first entry that does not
  // parse. For example, stat "3\t1\tsrc/a.c" with names "M", "src/a.c" adds a modified file with 3
  // adds and 1 delete.
  while (s < stat.size() && n + 1 < names.size()) {
    // numstat: "add\tdel\tpath", or "add\tdel\t" then old and new for a rename.
    auto cols = base::Split(stat[s], "\t");
    if (cols.size() != 3) break;
    GitFile f;
    // A rename's numstat entry has an empty third column; its old and new paths follow as two more
    // fields.
    bool renamed = cols[2].empty();
    if (renamed) {
      if (s + 2 >= stat.size()) break;
      f.old_path = stat[s + 1];
      f.path = stat[s + 2];
      s += 3;
    } else {
      f.path = cols[2];
      s += 1;
    }
    // numstat prints "-" for both counts of a binary file.
    f.binary = cols[0] == "-";
    f.add = decimal(cols[0]);
    f.del = decimal(cols[1]);
    // name-status: "M" then the path, "R<score>" then old and new.
    char st = names[n].empty() ? 'M' : names[n][0];
    // Rename and copy entries take three fields, the others two.
    n += st == 'R' || st == 'C' ? 3 : 2;
    // Any letter but A, D or R, copies included, counts as modified.
    f.status = ToWire(st == 'A'   ? GitStatus::Added
                      : st == 'D' ? GitStatus::Deleted
                      : st == 'R' ? GitStatus::Renamed
                                  : GitStatus::Modified);
    if (!renamed) f.old_path.clear();
    if (byPath.count(f.path)) continue;  // reached by the patch: its counts are those of its text
    // A file past the cut keeps its counts but no text; a binary one is only marked binary.
    f.too_large = !f.binary;
    files.push_back(std::move(f));
  }
}

}  // namespace

// Everything before the patch marker is the head of marker and commit lines. After the marker
// comes the patch and then, when git's output was cut, the lists for addListed.
GitDiff parseGit(const std::string& out) {
  GitDiff d;
  static const std::string marker = std::string(1, RS) + "patch\n";
  std::string head = out, patch;
  size_t at = out.find(marker);
  if (at != std::string::npos) {
    head = out.substr(0, at);
    patch = out.substr(at + marker.size());
  }
  for (auto& raw : base::Split(head, "\n")) {
    std::string_view line = raw;
    // A line without the leading byte is read the same way.
    if (!line.empty() && line[0] == RS) line.remove_prefix(1);
    auto sp = line.find(' ');
    std::string word(line.substr(0, sp));
    std::string rest = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    if (word == "branch")
      d.branch = rest;
    else if (word == "base")
      d.base = rest;
    else if (word == "commit") {
      // Commit lines are "<sha>\t<unix time>\t<subject>", and one lacking either tab is skipped.
      // The subject keeps any later tabs.
      auto t1 = rest.find('\t');
      if (t1 == std::string::npos) continue;
      auto t2 = rest.find('\t', t1 + 1);
      if (t2 == std::string::npos) continue;
      d.commits.push_back({rest.substr(0, t1), decimal(rest.substr(t1 + 1, t2 - t1 - 1)), rest.substr(t2 + 1)});
    } else if (word == "norepo")
      d.repo = false;
    else if (word == "nocheckpoint")
      d.checkpoint = false;
  }
  // The script cuts the patch with head -c 6000000 and appends the lists right after the cut, so
  // splitting at kMaxPatch finds them when kMaxPatch is that count. A patch exactly kMaxPatch long
  // also counts as truncated.
  d.truncated = patch.size() >= kMaxPatch;
  std::string lists;
  if (patch.size() > kMaxPatch) {
    lists = patch.substr(kMaxPatch);
    patch.resize(kMaxPatch);
  }
  d.files = parsePatch(patch);
  if (!lists.empty()) addListed(lists, d.files);
  for (auto& f : d.files) {
    // A name that is not valid UTF-8 also gets a query-escaped form that survives JSON text; the
    // raw path is kept beside it.
    if (!base::ValidUTF8(f.path)) f.path_escaped = QueryEscape(f.path);
    if (!base::ValidUTF8(f.old_path)) f.old_path_escaped = QueryEscape(f.old_path);
  }
  return d;
}

}  // namespace pelmora::sandbox
