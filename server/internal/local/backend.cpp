/*
 * Implements the local workspace backend with POSIX calls, mapping every path through Resolve
 * against the root folder before touching it. Foreground commands run through RunProcess with a
 * clamped timeout. Background commands are spawned with their output sent to a fresh log file, and
 * a watcher thread reaps each one. The shared job list, guarded by its own mutex, is what StopJobs
 * and WatchedJobs inspect; a job's waited flag, set under the job mutex before the reap, tells
 * StopJobs whether its pid may still be signalled. Writes go through a temporary file renamed over
 * the target, and the old content feeds a size-capped unified diff.
 */
#include "local/backend.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "agent/records.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "local/diff.h"
#include "local/paths.h"
#include "local/process.h"
#include "local/readfile.h"

namespace pelmora::local {

using base::Error;
using base::NewError;
using base::Result;
using sandbox::Entry;
using sandbox::Listing;
using sandbox::WriteResult;

namespace {

// Takes err explicitly so a caller can pass a saved errno, as the rename failure path does after
// unlink may have overwritten it.
Error sysError(const std::string& what, const std::string& path, int err) {
  return NewError(what + " " + path + ": " + std::strerror(err));
}

// Wraps ErrFileNotFound so callers can match it with base::Is, while the text carries the path as
// the caller gave it, e.g. "file not found: gone".
Error notFound(const std::string& path) {
  return base::WrapText(sandbox::ErrFileNotFound, base::Text(sandbox::ErrFileNotFound) + ": " + path);
}

std::string randomDigits() {
  // One generator serves every caller, so the mutex serialises it; the modulus keeps at most ten
  // decimal digits without leading zeros, e.g. 12345678901234 becomes "5678901234".
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard g(mu);
  return std::to_string(rng() % 10000000000ULL);
}

// ---- background jobs ----

struct Job {
  // StopJobs signals both this pid and the process group with the same id.
  pid_t pid = 0;
  std::mutex mu;
  bool waited = false;  // set before the process is reaped, so its pid is never reused under us
  std::thread watcher;  // reaps the process; joined by StopJobs
};

struct JobList {
  // Guards list; StopJobs swaps the whole vector out under it, so signalling and joining happen
  // without holding this lock.
  std::mutex mu;
  std::vector<std::shared_ptr<Job>> list;
};

// Never destroyed: reaper threads may outlive static destruction.
JobList& jobs() {
  static JobList* j = new JobList;
  return *j;
}

// Makes dir (mode 0700) or checks that an existing one is ours, no link and private.
Error privateDir(const std::string& dir) {
  // EEXIST falls through to the checks below, so a path that already exists is examined rather
  // than accepted as is.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  struct stat st;
  // lstat rather than stat, so a symbolic link planted at dir is seen as a link and fails the
  // folder test instead of being followed.
  if (lstat(dir.c_str(), &st) != 0) return sysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
    return NewError("job log folder " + dir + " is not a folder owned by this user");
  // Any group or other bits are stripped, e.g. a folder left at 0777 is narrowed to 0700.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return sysError("chmod", dir, errno);
  return nullptr;
}

// Returns 0 once the job has started; the job's exit status is never reported, only its pid and
// log path go to out.
Result<int> background(const std::string& cwd, const std::string& command, const sandbox::OutFn& out) {
  auto dir = JobLogDir();
  if (dir.err) return {-1, dir.err};
  std::string logPath;
  base::Fd log;
  // O_EXCL makes each name fresh; EEXIST tries another random name, up to 100 times, and any other
  // open error stops at once.
  for (int attempt = 0; attempt < 100 && !log; ++attempt) {
    logPath = dir.value + "/job-" + randomDigits() + ".log";
    log.reset(open(logPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
    if (!log && errno != EEXIST) return {-1, sysError("create", logPath, errno)};
  }
  if (!log) return {-1, NewError("create job log in " + dir.value + ": no free name")};
  SpawnOptions opts;
  opts.argv = ShellArgv(command);
  opts.cwd = cwd;
  // Sets BROWSER=none where foreground runs set PYTHONIOENCODING instead.
  opts.env = Environ({"CI=1", "NO_COLOR=1", "BROWSER=none"});
  opts.out_fd = log.get();
  auto pid = Spawn(opts);
  log.reset();  // the job holds its own copy
  if (pid.err) return {-1, pid.err};
  auto job = std::make_shared<Job>();
  job->pid = pid.value;
  // The list owns the job and is never destroyed; StopJobs joins the watcher
  // before it lets the job go.
  job->watcher = std::thread([job = job.get()] {
    // WNOWAIT returns on exit but leaves the child unreaped, so its pid cannot be reused until
    // waitpid below; waited is set in between.
    siginfo_t si{};
    while (waitid(P_PID, static_cast<id_t>(job->pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard g(job->mu);
      job->waited = true;
    }
    // Reaps the child, retrying on EINTR.
    while (waitpid(job->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  {
    auto& j = jobs();
    std::lock_guard g(j.mu);
    j.list.push_back(job);
  }
  // The test parses this exact text for the pid and log path.
  out("started in background (pid " + std::to_string(pid.value) + ")\nlog: " + logPath);
  return 0;
}

// The error of a tool whose folder is gone (renamed or removed during the turn) or is no folder.
Error missingFolder(const std::string& root, int err) { return sysError("working directory", root, err); }

// Creates dir and its missing parents (mode 0755), but never root itself: a
// folder that is gone is not made anew.
Error mkdirAll(const std::string& dir, const std::string& root) {
  struct stat st;
  // An existing path ends the recursion; a non-folder yields ENOTDIR, which is how a write to
  // "run.sh/child.txt" fails.
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? nullptr : sysError("mkdir", dir, ENOTDIR);
  // Reaching root means root itself is gone, reported as a missing working folder with stat's
  // errno.
  if (dir == root) return missingFolder(root, errno);
  auto k = dir.rfind('/');
  // k > 0 stops before "/", and the recursion creates the outermost missing parent first.
  if (k != std::string::npos && k > 0)
    if (auto err = mkdirAll(dir.substr(0, k), root)) return err;
  // EEXIST is tolerated, so a folder that appears between the stat and the mkdir is no error.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return sysError("mkdir", dir, errno);
  return nullptr;
}

// Writes data to a temporary file beside path, flushes it and renames it over path.
Error replaceFile(const std::string& path, const std::string& data, mode_t mode) {
  auto k = path.rfind('/');
  std::string dir = path.substr(0, k), name = path.substr(k + 1);
  std::string tmp;
  base::Fd fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    // The temporary sits in the target's own folder so the rename stays within one filesystem.
    tmp = dir + "/." + name + ".tmp-" + randomDigits();
    fd.reset(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return sysError("create", tmp, errno);
  }
  if (!fd) return NewError("create temporary file in " + dir + ": no free name");
  // Closes and removes the temporary before reporting the error against path.
  auto fail = [&](const char* what, int err) {
    fd.reset();
    unlink(tmp.c_str());
    return sysError(what, path, err);
  };
  size_t off = 0;
  // Loops over short writes and retries on EINTR.
  while (off < data.size()) {
    ssize_t n = write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The final mode is set before the rename, so the file never appears under path with its 0600
  // creation mode.
  if (fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (fsync(fd.get()) != 0) return fail("sync", errno);
  // A close error also discards the temporary.
  if (auto err = fd.Close()) {
    unlink(tmp.c_str());
    return base::Wrap(err, "close " + path);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    // errno is saved because unlink may change it.
    int e = errno;
    unlink(tmp.c_str());
    return sysError("rename", path, e);
  }
  // Flushing the folder records the rename; its failure is ignored, since the new file is already
  // in place.
  if (base::Fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) fsync(dfd.get());
  return nullptr;
}

}  // namespace

Result<std::string> JobLogDir() {
  // TMPDIR or /tmp with trailing slashes trimmed (a lone "/" kept); e.g. "/var/tmp//" under euid
  // 1000 yields "/var/tmp/pelmora-1000/logs", both levels checked by privateDir.
  std::string tmp = base::EnvValue("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  std::string user = tmp + "/pelmora-" + std::to_string(geteuid());
  if (auto err = privateDir(user)) return err;
  std::string logs = user + "/logs";
  if (auto err = privateDir(logs)) return err;
  return logs;
}

int64_t EffectiveTimeout(int64_t requested) {
  // E.g. 0 or -4 gives 120, 30 stays 30, 5000 becomes 1800.
  if (requested <= 0) return kDefaultTimeout;
  return std::min<int64_t>(requested, kMaxTimeout);
}

void StopJobs() {
  std::vector<std::shared_ptr<Job>> list;
  {
    auto& j = jobs();
    std::lock_guard g(j.mu);
    list.swap(j.list);
  }
  for (auto& job : list) {
    // While the job mutex is held the watcher cannot set waited, so an unwaited pid still names
    // the job's process, not a reused one.
    std::lock_guard jg(job->mu);
    if (!job->waited) {
      kill(-job->pid, SIGKILL);
      kill(job->pid, SIGKILL);
    }
  }
  // Joins only after releasing each job mutex, since the watcher takes it to set waited.
  for (auto& job : list)
    if (job->watcher.joinable()) job->watcher.join();
}

// Finished jobs stay listed until StopJobs, so only those not yet waited on count.
int WatchedJobs() {
  auto& j = jobs();
  std::lock_guard g(j.mu);
  int n = 0;
  for (auto& job : j.list) {
    std::lock_guard jg(job->mu);
    if (!job->waited) ++n;
  }
  return n;
}

Result<int> Backend::Exec(const base::Ctx& ctx, const std::string& root, const sandbox::ExecRequest& req,
                          const sandbox::OutFn& out) {
  auto cwd = Resolve(root, req.cwd);
  if (cwd.err) return {-1, cwd.err};
  struct stat st;
  // The error names req.cwd as given, or the resolved path when cwd is empty.
  if (stat(cwd.value.c_str(), &st) != 0) return {-1, missingFolder(req.cwd.empty() ? cwd.value : req.cwd, errno)};
  if (!S_ISDIR(st.st_mode)) return {-1, missingFolder(req.cwd, ENOTDIR)};
  // Background jobs return before any timeout is computed, so they run without a limit.
  if (req.background) return background(cwd.value, req.command, out);
  int64_t timeout = EffectiveTimeout(req.timeout);
  SpawnOptions opts;
  opts.argv = ShellArgv(req.command);
  opts.cwd = cwd.value;
  opts.env = Environ({"CI=1", "NO_COLOR=1", "PYTHONIOENCODING=utf-8"});
  auto r = RunProcess(ctx, std::move(opts), std::chrono::seconds(timeout), std::chrono::seconds(2), out);
  // Checked before err, so a timed-out run reports 124 with its marker; cancellation instead
  // returns the exit code, e.g. 128 + SIGKILL.
  if (r.timed_out) {
    out("\n[timed out after " + std::to_string(timeout) + "s]");
    return 124;
  }
  if (r.err) return {-1, r.err};
  return r.exit_code;
}

Result<std::string> Backend::ReadFile(const base::Ctx&, const std::string& root, const std::string& path) {
  auto p = Resolve(root, path);
  if (p.err) return p.err;
  int err = 0;
  base::Fd fd = OpenRegular(p.value, &err);
  if (!fd) {
    // The missing-file error uses the caller's path, not the resolved one.
    if (err == ENOENT) return notFound(path);
    return sysError("open", path, err);
  }
  return ReadUpTo(fd.get(), path, sandbox::kReadLimit);
}

Result<WriteResult> Backend::WriteFile(const base::Ctx&, const std::string& root, const std::string& path,
                                       const std::string& data) {
  auto p = Resolve(root, path);
  if (p.err) return p.err;
  struct stat rst;
  // root is checked here because mkdirAll refuses to recreate it.
  if (stat(root.c_str(), &rst) != 0) return missingFolder(root, errno);
  if (!S_ISDIR(rst.st_mode)) return missingFolder(root, ENOTDIR);
  // Write through a link to the file it names (Resolve has checked where it lands).
  std::string target = p.value;
  struct stat lst;
  // A link as the last component is replaced by its real target, so the rename lands on the target
  // and the link itself stays.
  if (lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    target = RealPath(target);
    if (target.empty()) return NewError("write " + path + ": cannot follow its symbolic link");
  }
  WriteResult res;
  std::string old;
  bool oldTooLarge = false;
  mode_t mode = 0644;
  int err = 0;
  // ENOENT marks an addition; any other open error aborts before anything is written.
  if (base::Fd fd = OpenRegular(target, &err); !fd) {
    if (err != ENOENT) return sysError("open", path, err);
    res.kind = agent::ToWire(agent::ChangeKind::Add);
  } else {
    struct stat st;
    bool fstatOK = fstat(fd.get(), &st) == 0;
    // An existing file keeps its permission bits; a new one gets 0644.
    if (fstatOK) mode = st.st_mode & 07777;
    // A file over the read limit is never read whole for a diff nobody keeps.
    oldTooLarge = fstatOK && st.st_size > sandbox::kMaxFileSize;
    if (!oldTooLarge) {
      auto r = ReadUpTo(fd.get(), path, -1);
      if (r.err) return r.err;
      old = std::move(r.value);
    }
    res.kind = agent::ToWire(agent::ChangeKind::Update);
  }
  auto k = target.rfind('/');
  if (k != std::string::npos && k > 0)
    if (auto e = mkdirAll(target.substr(0, k), Clean(root))) return e;
  if (auto e = replaceFile(target, data, mode)) return e;
  // The diff names the path relative to root as requested, not the link's target.
  std::string rel = Relative(root, p.value);
  // A TooLargeDiff stands in when the old content was unread, the new data exceeds four times
  // kMaxFileSize, or no diff fits kMaxKeptDiff; identical content gives an empty diff.
  if (oldTooLarge || static_cast<int64_t>(data.size()) > sandbox::kMaxFileSize * 4)
    res.diff = sandbox::TooLargeDiff(rel);
  else if (auto d = UnifiedDiffWithin(rel, old, data, sandbox::kMaxKeptDiff))
    res.diff = std::move(*d);
  else
    res.diff = sandbox::TooLargeDiff(rel);
  return res;
}

Result<Listing> Backend::List(const base::Ctx&, const std::string& root, const std::string& path) {
  auto p = Resolve(root, path);
  if (p.err) return p.err;
  DIR* d = opendir(p.value.c_str());
  if (!d) {
    if (errno == ENOENT) return notFound(path);
    return sysError("open", path, errno);
  }
  Listing l;
  int dfd = dirfd(d);
  while (struct dirent* de = readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    Entry e;
    e.name = name;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW classifies links as links; if fstatat fails, d_type decides and no size
    // is set.
    bool haveStat = fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (haveStat ? S_ISLNK(st.st_mode) : de->d_type == DT_LNK)
      e.type = ToWire(sandbox::EntryType::Link);
    else if (haveStat ? S_ISDIR(st.st_mode) : de->d_type == DT_DIR)
      e.type = ToWire(sandbox::EntryType::Dir);
    else {
      e.type = ToWire(sandbox::EntryType::File);
      if (haveStat) e.size = st.st_size;
    }
    l.entries.push_back(std::move(e));
  }
  closedir(d);
  // Sorts by exact name first, so the stable folder-first, lower-cased pass keeps case variants in
  // byte order, e.g. "A" before "a".
  std::sort(l.entries.begin(), l.entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::stable_sort(l.entries.begin(), l.entries.end(), [](const Entry& a, const Entry& b) {
    bool ad = agent::IsWord(a.type, sandbox::EntryType::Dir), bd = agent::IsWord(b.type, sandbox::EntryType::Dir);
    if (ad != bd) return ad;
    return base::ToLowerASCII(a.name) < base::ToLowerASCII(b.name);
  });
  // The cap applies after sorting, so the dropped entries are the last ones in that order.
  if (l.entries.size() > 2000) {
    l.entries.resize(2000);
    l.truncated = true;
  }
  return l;
}

}  // namespace pelmora::local
