/*
 * Serves a fake sandbox API over a local HttpServer, with one folder per sandbox id under a
 * temporary directory and a fixed bearer token guarding every request. handle() routes
 * /v1/sandboxes/<id>/<route>: exec runs bash under bwrap with that folder bound at /workspace and
 * streams newline-delimited JSON records ("out", "error", "exit"), while file reads, writes and
 * listings work directly on the host folder after inside() maps the path. Setters under mu_ inject
 * failures, stalls and size limits for later requests. The destructor stops TLS and the server,
 * kills background process groups and removes the directory.
 */
#include "testing/fake_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/spawn.h"
#include "base/text.h"
#include "testing/files.h"

// Read by sandboxEnv to copy the server's own environment.
extern char** environ;

namespace pelmora::testing {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Returns the first value for key with '+' as space and %XX decoded: "?path=a%2Fb+c" gives "a/b
// c". No '?' or no such key gives "".
std::string queryValue(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  for (auto& kv : base::Split(target.substr(q + 1), "&")) {
    auto eq = kv.find('=');
    if (kv.substr(0, eq) != key) continue;
    std::string raw = eq == std::string::npos ? "" : kv.substr(eq + 1), out;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+')
        out += ' ';
      else if (raw[i] == '%' && i + 2 < raw.size()) {
        out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else
        out += raw[i];
    }
    return out;
  }
  return "";
}

// The folder a workspace path names, or "" when it leaves the workspace.
std::string inside(const std::string& root, const std::string& path) {
  std::string p = base::TrimSpace(path);
  if (p.empty() || p == "/workspace") return root;
  // "/workspace/src/a.c" with root "/tmp/s/ab" gives "/tmp/s/ab/src/a.c"; relative paths are taken
  // from root, and any other absolute path is refused.
  if (p.starts_with("/workspace/"))
    p = p.substr(11);
  else if (p[0] == '/')
    return "";
  // Any ".." element refuses the whole path, even one that would stay inside.
  for (auto& el : base::Split(p, "/"))
    if (el == "..") return "";
  return root + "/" + p;
}

// One encoded object plus a newline per ndjson record.
std::string line(const Json& j) { return base::Encode(j) + "\n"; }

// Every entry of the host's root bound into the new root, except /workspace.
std::vector<std::string> rootBinds() {
  std::vector<std::string> args;
  std::error_code ec;
  // If / cannot be read, ec is set and the list stays empty. Top-level symlinks are recreated with
  // the same target, folders are dev-bound at the same path, and plain files are skipped.
  for (auto& e : fs::directory_iterator("/", ec)) {
    std::string p = e.path().string();
    if (p == "/workspace") continue;
    if (e.is_symlink())
      args.insert(args.end(), {"--symlink", fs::read_symlink(e.path()).string(), p});
    else if (e.is_directory())
      args.insert(args.end(), {"--dev-bind", p, p});
  }
  return args;
}

}  // namespace

// bwrap with the host's root and the sandbox's folder as a literal /workspace
// (none when noWorkspace), working in dir (a folder under root).
std::vector<std::string> FakeSandbox::sandboxed(const std::string& root, const std::string& dir, bool noWorkspace) {
  // Built once per process on first use, so later changes to the host's root are not seen.
  static const std::vector<std::string> binds = rootBinds();
  std::vector<std::string> args = {"/usr/bin/bwrap"};
  args.insert(args.end(), binds.begin(), binds.end());
  if (noWorkspace) {
    args.insert(args.end(), {"--chdir", "/"});
  } else {
    // dir lies under root, so its suffix maps it into /workspace: root "/tmp/s/ab" and dir
    // "/tmp/s/ab/src" give --chdir "/workspace/src".
    args.insert(args.end(), {"--bind", root, "/workspace", "--chdir", "/workspace" + dir.substr(root.size())});
  }
  return args;
}

// The environment of sandbox commands: the server's, without git configuration of this machine.
std::pair<std::vector<std::string>, std::vector<char*>> FakeSandbox::sandboxEnv() {
  std::pair<std::vector<std::string>, std::vector<char*>> out;
  // Every GIT_ variable of the server is dropped; the two added ones stop system and global git
  // configuration from being read. The pointer vector points into the strings of the first, ending
  // with nullptr, so it is valid only while that vector is unchanged.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.starts_with("GIT_")) continue;
    out.first.push_back(kv);
  }
  out.first.insert(out.first.end(), {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null"});
  for (auto& kv : out.first) out.second.push_back(kv.data());
  out.second.push_back(nullptr);
  return out;
}

namespace {}  // namespace

FakeSandbox::FakeSandbox(std::string token) : token_(std::move(token)) {
  std::string t = (fs::temp_directory_path() / "pelmora-fake-sandbox-XXXXXX").string();
  // mkdtemp fills in the XXXXXX of t in place and creates the folder; dir_ takes that path.
  dir_ = mkdtemp(t.data());
  server_.HandleAll([this](const ServerRequest& r, ResponseWriter& w) { handle(r, w); });
}

std::string FakeSandbox::ServeTLS(const TestCert& cert, const std::string& host) {
  // The relay listens on its own port and forwards to the plain server, so the same handlers
  // answer both; host is used in the URL as given.
  tls_ = std::make_unique<TlsRelay>(server_.Port(), cert);
  return "https://" + host + ":" + std::to_string(tls_->Port());
}

FakeSandbox::~FakeSandbox() {
  // TLS and the server are stopped before the background groups are killed; the negative pid
  // targets the whole group each command was started in, and waitpid reaps it before the files go.
  tls_.reset();
  server_.Close();
  {
    std::lock_guard g(mu_);
    for (pid_t p : background_) {
      kill(-p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string FakeSandbox::Workspace(const std::string& id) {
  std::string ws = dir_ + "/" + id;
  fs::create_directories(ws);
  return ws;
}

std::set<std::string> FakeSandbox::SandboxIDs() const {
  std::lock_guard g(mu_);
  return ids_;
}

void FakeSandbox::FailNext(int status, std::string body) {
  std::lock_guard g(mu_);
  fail_status_ = status;
  fail_body_ = std::move(body);
}

void FakeSandbox::ExecError(std::string text) {
  std::lock_guard g(mu_);
  exec_error_ = std::move(text);
}

void FakeSandbox::ServeLargeFiles(bool on) {
  std::lock_guard g(mu_);
  large_files_ = on;
}

void FakeSandbox::NoWorkspace(bool on) {
  std::lock_guard g(mu_);
  no_workspace_ = on;
}

void FakeSandbox::StallExec(bool on) {
  std::lock_guard g(mu_);
  stall_ = on;
}

void FakeSandbox::handle(const ServerRequest& r, ResponseWriter& w) {
  // Checked before failure injection, so a wrong token never uses up a FailNext.
  if (r.Header("Authorization") != "Bearer " + token_) return w.Send(401, "unauthorized", "text/plain");
  {
    std::lock_guard g(mu_);
    // FailNext applies to one authorised request only, then resets; its body is sent padded with
    // two spaces and a newline.
    if (fail_status_) {
      int s = fail_status_;
      fail_status_ = 0;
      return w.Send(s, "  " + fail_body_ + "\n", "text/plain");
    }
  }
  const std::string prefix = "/v1/sandboxes/";
  if (!r.path.starts_with(prefix)) return w.Send(404, "no route", "text/plain");
  std::string rest = r.path.substr(prefix.size());
  auto slash = rest.find('/');
  // "/v1/sandboxes/sb1/file" gives id "sb1" and route "file"; "/v1/sandboxes/sb1" has no slash and
  // gets 404.
  if (slash == std::string::npos) return w.Send(404, "no route", "text/plain");
  std::string id = rest.substr(0, slash), route = rest.substr(slash + 1);
  {
    std::lock_guard g(mu_);
    // Each id that gets this far is recorded and its folder created, even for unknown routes.
    ids_.insert(id);
  }
  std::string root = Workspace(id);
  // exec and terminal are routed before the path query is read, so they need no path parameter.
  if (route == "exec" && r.method == "POST") return exec(root, r, w);
  if (route == "terminal" && r.method == "GET") return terminal(root, r, w);
  std::string target = inside(root, queryValue(r.target, "path"));
  if (target.empty()) return w.Send(400, "invalid path", "text/plain");
  if (route == "file" && r.method == "GET") {
    if (!fs::is_regular_file(target)) return w.Send(404, "no such file", "text/plain");
    bool large;
    {
      std::lock_guard g(mu_);
      large = large_files_;
    }
    // 4194304 bytes is 4 MiB; ServeLargeFiles lifts the limit.
    if (!large && fs::file_size(target) > 4194304) return w.Send(413, "file too large", "text/plain");
    return w.Send(200, Slurp(target), "application/octet-stream");
  }
  if (route == "file" && r.method == "PUT") {
    bool existed = fs::exists(target);
    std::string old = existed ? Slurp(target) : "";
    fs::create_directories(fs::path(target).parent_path());
    std::ofstream(target, std::ios::binary) << r.body;
    std::string diff;
    // The diff lists every non-empty old line as removed and every non-empty new line as added,
    // with no hunks; identical content gives "", and "kind" is "add" only when the file did not
    // exist.
    if (old != r.body) {
      std::string rel = fs::relative(target, root).string();
      diff = "--- a/" + rel + "\n+++ b/" + rel + "\n";
      for (auto& l : base::Split(old, "\n"))
        if (!l.empty()) diff += "-" + l + "\n";
      for (auto& l : base::Split(r.body, "\n"))
        if (!l.empty()) diff += "+" + l + "\n";
    }
    Json j = Json::object();
    j["kind"] = existed ? "update" : "add";
    j["diff"] = diff;
    return w.Send(200, base::Encode(j));
  }
  if (route == "ls" && r.method == "GET") {
    if (!fs::is_directory(target)) return w.Send(404, "no such folder", "text/plain");
    std::vector<std::pair<std::string, Json>> entries;
    for (auto& e : fs::directory_iterator(target)) {
      Json j = Json::object();
      j["name"] = e.path().filename().string();
      // Symlinks are never "dir", and only entries that are neither folders nor links get a size.
      bool dir = e.is_directory() && !e.is_symlink();
      j["type"] = e.is_symlink() ? "link" : dir ? "dir" : "file";
      if (!dir && !e.is_symlink()) j["size"] = static_cast<int64_t>(e.file_size());
      // The "0"/"1" prefix puts folders first, then names in byte order: folder "b" comes before
      // file "a.txt".
      entries.emplace_back((dir ? "0" : "1") + j["name"].get<std::string>(), j);
    }
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
    Json list = Json::array();
    for (auto& [k, j] : entries) list.push_back(j);
    Json out = Json::object();
    out["entries"] = list;
    return w.Send(200, base::Encode(out));
  }
  w.Send(404, "no route", "text/plain");
}

void FakeSandbox::exec(const std::string& root, const ServerRequest& r, ResponseWriter& w) {
  auto body = base::Parse(r.body);
  std::string command, cwd;
  int64_t timeout = 0;
  bool background = false;
  if (body.err) return w.Send(400, "bad request body", "text/plain");
  base::JsonReader(body.value)
      .Str("command", command)
      .Str("cwd", cwd)
      .Int("timeout", timeout)
      .Bool("background", background);
  std::string execError;
  bool stall, noWorkspace;
  {
    std::lock_guard g(mu_);
    execError = exec_error_;
    stall = stall_;
    noWorkspace = no_workspace_;
  }
  // The 200 head goes out before any check, so later errors arrive as an "error" record, not as a
  // status.
  w.WriteHead(200, {{"Content-Type", "application/x-ndjson"}});
  if (!execError.empty()) {
    w.Write(line({{"error", execError}}));
    return;
  }
  if (stall) {
    w.Write(line({{"out", "stalling\n"}}));
    w.Stall();
    // Fires once the held stream ends, so a test can see the stalled exec finish.
    stall_ended_->Fire();
    return;
  }
  // cwd is mapped like file paths; empty means the sandbox root.
  std::string dir = inside(root, cwd);
  if (dir.empty() || !fs::is_directory(dir)) {
    w.Write(line({{"error", "cwd not found: " + cwd}}));
    return;
  }
  base::SpawnOptions opts;
  opts.argv = sandboxed(root, dir, noWorkspace);
  // bwrap's arguments come first, then bash -c command, so the command sees the host's folders and
  // the sandbox folder at /workspace unless NoWorkspace is set.
  opts.argv.insert(opts.argv.end(), {"/bin/bash", "-c", command});
  opts.env = sandboxEnv().first;
  opts.cwd = dir;
  opts.in = base::Stdio::Null();
  opts.out = background ? base::Stdio::Null() : base::Stdio::Piped();
  // stderr shares stdout's pipe, so both reach the client interleaved as "out" records.
  opts.err = base::Stdio::Stdout();
  // A new process group lets kill(-pid) reach the command and whatever it started.
  opts.group = base::ProcessGroup::kNew;
  opts.close_other_fds = false;
  auto spawned = base::Spawn(opts);
  if (spawned.err) {
    w.Write(line({{"error", "cannot start bash"}}));
    return;
  }
  pid_t pid = spawned.value.pid;
  base::Fd out = std::move(spawned.value.out);
  // Background commands run with output discarded; the pid is kept for the destructor, and "exit"
  // 0 is reported at once.
  if (background) {
    {
      std::lock_guard g(mu_);
      background_.push_back(pid);
    }
    w.Write(line({{"out", "started in background (pid " + std::to_string(pid) + ")\n"}}));
    w.Write(line({{"exit", 0}}));
    return;
  }
  // timeout is in seconds; 0 or below means 120.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 120);
  bool gone = false, timedOut = false;
  char buf[65536];
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    struct pollfd pf = {out.get(), POLLIN, 0};
    // Waits in 200 ms slices so the deadline is checked and idle streams get a blank line; a
    // failed write marks the client gone.
    int n = poll(&pf, 1, 200);
    if (n == 0) {
      if (!w.Write("\n")) {  // a blank keep-alive line; clients skip it
        gone = true;
        break;
      }
      continue;
    }
    if (n < 0) break;
    ssize_t got = read(out.get(), buf, sizeof buf);
    // 0 means every writer of the pipe has closed it, children included.
    if (got <= 0) break;
    // Chunks are sent as read, so one record can hold part of a line.
    if (!w.Write(line({{"out", base::QuestionInvalidUTF8(std::string_view(buf, static_cast<size_t>(got)))}}))) {
      gone = true;
      break;
    }
  }
  out.reset();
  // Only a gone client or timeout kills the group; otherwise waitpid waits for the natural exit
  // after end of output.
  if (gone || timedOut) kill(-pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  if (gone) return;
  if (timedOut) {
    w.Write(line({{"out", "\n[timed out]"}}));
    w.Write(line({{"exit", 124}}));
    return;
  }
  // A signal death gives 128 plus its number, so SIGKILL (9) reports 137; a timeout reports 124
  // above.
  int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  w.Write(line({{"exit", code}}));
}

}  // namespace pelmora::testing
