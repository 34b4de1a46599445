/*
 * Serves the HTTP routes that act on a thread's sandbox: listing, reading, writing, creating,
 * moving and deleting files, git diff, stage and commit, and terminal tickets. RegisterRoutes
 * wraps each operation the same way: it authenticates, resolves the thread to a sandbox ID through
 * withSandbox, and opens a Call with Begin. It then runs the operation on the Call's context,
 * drops the Call, and only then writes the Reply. Operations check their input and mostly clean
 * paths with cleanPath. They then either call the sandbox client directly or run a shell script
 * through exec, whose exit codes (3, 44, 45, 46) become wire error codes. openTerminal stores
 * single-use tickets under mu_, and take consumes them.
 */
#include "sandbox/routes.h"

#include <re2/re2.h>

#include <algorithm>

#include "agent/fields.h"
#include "agent/interfaces.h"
#include "base/text.h"
#include "base/uuid.h"
#include "base/words.h"
#include "sandbox/client.h"
#include "sandbox/git.h"

namespace pelmora::sandbox {

using base::CodeError;

namespace {

Error invalidRequest() { return CodeError("invalid_request"); }
Error invalidPath() { return CodeError("invalid_path"); }

// Reply is {status, content type, body, headers}, so a 204 has neither a content type nor a body,
// and write sends no body for it.
Reply noContent() { return Reply{204, "", "", {}}; }
Reply json(const Json& j) { return Reply{200, "application/json; charset=utf-8", base::Encode(j) + "\n", {}}; }

// A stage or commit git refused (a pre-commit hook, say): git_failed with
// what git and the hook said, its last kMaxGitMessage bytes, as
// {"error":{"code":"git_failed","message":...}}.
constexpr size_t kMaxGitMessage = 4000;
Reply gitFailed(const std::string& out) {
  std::string said = base::TrimSpace(out);
  // Keeps the tail, where git prints the failure last; a 5000-byte output keeps bytes 1000 to
  // 4999.
  if (said.size() > kMaxGitMessage) said = said.substr(said.size() - kMaxGitMessage);
  Json j = Json::object();
  j["error"] = Json::object();
  j["error"]["code"] = "git_failed";
  j["error"]["message"] = said;
  Reply r = json(j);
  // The body is built by hand so its message carries git's output, so the status still has to come
  // from the shared code table.
  r.status = httpx::CodeStatus("git_failed");
  return r;
}

// Backend errors: a missing file is not_found, a path the service refuses
// (one that leaves the workspace) invalid_path, a request the client left
// stays itself (it ends as internal), anything else means the service failed.
Error mapErr(const Error& err) {
  if (base::Is(err, ErrFileNotFound)) return CodeError("not_found");
  if (base::Is(err, ErrRefused)) return invalidPath();
  if (base::Is(err, base::ErrCanceled)) return err;
  return CodeError("sandbox_unavailable");
}

// A file read or write the service refused as too large is the caller's file_too_large.
Error mapFileErr(const Error& err) { return base::Is(err, ErrTooLarge) ? CodeError("file_too_large") : mapErr(err); }

// The request bodies, each with its field list.
struct CreateBody {
  // An empty type means a plain file (see create).
  std::string path, type;
};
// Field list for the strict decoder: each member is visited by its JSON name, and decodeBody uses
// it through DecodeStrict.
template <class V, agent::Rec<CreateBody> R>
void fields(V& v, R& b) {
  v.opt("path", b.path).opt("type", b.type);
}

struct MoveBody {
  std::string from, to;
};
template <class V, agent::Rec<MoveBody> R>
void fields(V& v, R& b) {
  v.opt("from", b.from).opt("to", b.to);
}

struct RemoveBody {
  std::string path;
};
template <class V, agent::Rec<RemoveBody> R>
void fields(V& v, R& b) {
  v.opt("path", b.path);
}

struct StageBody {
  // Percent-encoded names are decoded in stage and appended after the plain paths.
  std::vector<std::string> paths, paths_escaped;
  bool unstage = false;
};
template <class V, agent::Rec<StageBody> R>
void fields(V& v, R& b) {
  v.opt("paths", b.paths).opt("paths_escaped", b.paths_escaped).opt("unstage", b.unstage);
}

struct CommitBody {
  std::string message;
  // Passed to the commit script as the word "all", or as an empty argument when false.
  bool all = false;
};
template <class V, agent::Rec<CommitBody> R>
void fields(V& v, R& b) {
  v.opt("message", b.message).opt("all", b.all);
}

// A strict JSON body: one object of its list's members (and no other) with the right types.
template <class R>
Error decodeBody(const std::string& body, R& rec) {
  Json j;
  // Any failure becomes invalid_request: a body over kMaxBody, something that is not an object, an
  // unknown member or a wrong type. The routes feed kMaxBody+1 spaces for an oversized body so
  // that it fails here.
  if (httpx::DecodeObject(std::string_view(body), &j, kMaxBody) || agent::DecodeStrict(j, rec)) return invalidRequest();
  return nullptr;
}

// Lexical cleaning: repeated "/" become one, "." goes, ".." removes the element before it.
std::string cleanLexically(const std::string& p) {
  std::vector<std::string> out;
  int up = 0;  // ".." elements that climbed above the start
  for (auto& el : base::Split(p, "/")) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!out.empty())
        out.pop_back();
      else
        ++up;
      continue;
    }
    out.push_back(el);
  }
  std::string s;
  // Climbs that had nothing left to pop are written first, so cleanPath can see that the path
  // leaves its start.
  for (int i = 0; i < up; ++i) s += s.empty() ? ".." : "/..";
  for (auto& el : out) s += (s.empty() ? "" : "/") + el;
  return s.empty() ? "." : s;
}

// Any entry counts as existing, a dangling link included: writing through one
// could land outside /workspace.
const char* const kCreateFile =
    "{ [ -e \"$1\" ] || [ -L \"$1\" ]; } && exit 45; mkdir -p -- \"$(dirname -- \"$1\")\" && : > \"$1\"";
// Exits 45 when anything is already at the path; otherwise it creates the directory with its
// parents.
const char* const kCreateDir = "{ [ -e \"$1\" ] || [ -L \"$1\" ]; } && exit 45; mkdir -p -- \"$1\"";
// Exits 44 when the source is missing and 45 when the target exists, then creates the target's
// parent folders before mv.
const char* const kMove =
    "[ -e \"$1\" ] || [ -L \"$1\" ] || exit 44; { [ -e \"$2\" ] || [ -L \"$2\" ]; } && exit 45; "
    "mkdir -p -- \"$(dirname -- \"$2\")\" && mv -- \"$1\" \"$2\"";
// rm -rf on a link removes the link itself, not what it points to.
const char* const kDelete = "[ -e \"$1\" ] || [ -L \"$1\" ] || exit 44; rm -rf -- \"$1\"";
// Exits 46 when the folder of a path argument resolves (through links)
// outside /workspace: the file scripts and writes never follow a link out.
const char* const kInside =
    "for a; do case $(realpath -m -- \"$(dirname -- \"$a\")\") in /workspace | /workspace/*) ;; *) exit 46 ;; "
    "esac; done; ";

}  // namespace

// Accepts relative paths and ones under "/workspace/" (its 11-character prefix is stripped).
// Example: "/workspace/src/../main.c" becomes "main.c", "a/../.." cleans to ".." and is refused,
// and "" or "/workspace/" clean to "." and are refused, so the root itself is never a target.
Result<std::string> cleanPath(const std::string& path, bool trim) {
  std::string p = trim ? base::TrimSpace(path) : path;
  if (p.starts_with("/workspace/")) p = p.substr(11);
  if (p.starts_with("/") || p.find('\0') != std::string::npos) return invalidPath();
  std::string c = cleanLexically(p);
  if (c == "." || c == ".." || c.starts_with("../")) return invalidPath();
  return c;
}

SandboxRoutes::SandboxRoutes(std::shared_ptr<const RemoteEnv> env, ThreadLookup threads, Clock now)
    : env_(std::move(env)), threads_(std::move(threads)), now_(std::move(now)) {
  // Without an injected clock, ticket expiry uses the steady clock.
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

// Maps the agent's not-found to the wire not_found and passes other lookup errors on unchanged.
Result<std::string> SandboxRoutes::withSandbox(const std::string& user, const std::string& threadID) const {
  auto t = threads_(user, threadID);
  if (t.err) return base::Is(t.err, agent::ErrNotFound) ? CodeError("not_found") : t.err;
  return env_->ID(t.value);
}

// Releases the in-flight slot that Begin took, only after the registrations that could cancel this
// call are removed and its context is cancelled.
SandboxRoutes::Call::~Call() {
  routes_->watch_.Remove(watch_);
  routes_->stopped_->Remove(stop_reg_);
  cancel_();
  routes_->in_flight_.fetch_sub(1);
}

// The slot is taken first and checked afterward, so concurrent callers never exceed kMaxInFlight.
// A refused call gives back its slot and returns nullptr, which the wrapper turns into
// sandbox_unavailable. The child context is cancelled when the server stops or when watch_ sees
// the socket end.
std::unique_ptr<SandboxRoutes::Call> SandboxRoutes::Begin(const Ctx& ctx, int socket, bool interim) {
  if (in_flight_.fetch_add(1) >= kMaxInFlight) {
    in_flight_.fetch_sub(1);
    return nullptr;
  }
  std::unique_ptr<Call> c(new Call());
  c->routes_ = this;
  auto [child, cancel] = base::WithCancel(ctx);
  c->ctx_ = child;
  c->cancel_ = cancel;
  c->stop_reg_ = stopped_->OnFire(cancel);  // at once when already stopped
  c->watch_ = watch_.Add(socket, cancel, interim);
  return c;
}

// A nonzero exit code is not an error here: callers read ran.code. Only a failure of the client
// itself goes through mapErr. The limit is set both on the context and on the request, and the
// output is collected as it streams.
Result<SandboxRoutes::Ran> SandboxRoutes::exec(const Ctx& ctx, const std::string& sandbox, const std::string& command,
                                               int seconds) const {
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::seconds(seconds));
  Ran ran;
  ExecRequest req;
  req.command = command;
  req.timeout = seconds;
  auto r = env_->client->Exec(c, sandbox, req, [&](const std::string& piece) { ran.out += piece; });
  cancel();
  if (r.err) return mapErr(r.err);
  ran.code = r.value;
  return ran;
}

// The path goes to the service unchecked; a path it refuses becomes invalid_path through mapErr.
Result<Reply> SandboxRoutes::list(const Ctx& ctx, const std::string& sandbox, const std::string& path) const {
  auto [c, cancel] = base::WithTimeout(ctx, kFileLimit);
  auto l = env_->client->List(c, sandbox, path);
  cancel();
  if (l.err) return mapErr(l.err);
  return json(ToJSON(l.value));
}

// An empty path is refused before the service is asked.
Result<Reply> SandboxRoutes::readFile(const Ctx& ctx, const std::string& sandbox, const std::string& path) const {
  if (path.empty()) return invalidRequest();
  auto [c, cancel] = base::WithTimeout(ctx, kFileLimit);
  auto data = env_->client->ReadFile(c, sandbox, path);
  cancel();
  if (data.err) return mapFileErr(data.err);
  // A read cut at the limit is not the file: an editor would save the cut bytes back.
  if (static_cast<int64_t>(data.value.size()) > kMaxFileSize) return CodeError("file_too_large");
  return Reply{200, "application/octet-stream", std::move(data.value), {{"Cache-Control", "no-store"}}};
}

Result<Reply> SandboxRoutes::writeFile(const Ctx& ctx, const std::string& sandbox, const std::string& path,
                                       const std::string& body) const {
  if (path.empty()) return invalidRequest();
  // The size is checked before the link check and the write, so an oversized body never reaches
  // the sandbox.
  if (static_cast<int64_t>(body.size()) > kMaxFileSize) return CodeError("file_too_large");
  // A path whose folder leads out of /workspace through a link is refused
  // before the write (a path the service refuses itself is left to it; the
  // folder of a name without a "/" is /workspace itself).
  if (auto p = cleanPath(path); !p.err && p.value.find('/') != std::string::npos) {
    // If cd fails, the script exits 0, so the check passes and the service decides. Example:
    // "docs/a.txt" where docs links to /etc resolves to /etc and exits 46.
    auto in = exec(ctx, sandbox, "cd /workspace || exit 0; set -- " + shellQuote(p.value) + "; " + kInside, 30);
    if (in.err) return in.err;
    if (in.value.code == 46) return invalidPath();
  }
  auto [c, cancel] = base::WithTimeout(ctx, kFileLimit);
  auto w = env_->client->WriteFile(c, sandbox, path, body);
  cancel();
  if (w.err) return mapFileErr(w.err);
  return json(ToJSON(w.value));
}

Result<Reply> SandboxRoutes::runFile(const Ctx& ctx, const std::string& sandbox, const std::string& body,
                                     const std::vector<std::string>& args) const {
  // set -- makes each quoted argument $1, $2 and so on. kInside checks every argument's folder
  // before the body runs; a failed cd exits 1, which ends as fs_failed.
  std::string cmd = "cd /workspace || exit 1; set -- ";
  for (const auto& a : args) cmd += shellQuote(a) + " ";
  cmd += "; " + std::string(kInside) + body;
  auto r = exec(ctx, sandbox, cmd, 30);
  if (r.err) return r.err;
  switch (r.value.code) {
    case 0: return noContent();
    case 44: return CodeError("not_found");
    case 45: return CodeError("file_exists");
    case 46: return invalidPath();
    default: return CodeError("fs_failed");
  }
}

Result<Reply> SandboxRoutes::create(const Ctx& ctx, const std::string& sandbox, const std::string& body) const {
  CreateBody b;
  if (auto err = decodeBody(body, b)) return err;
  const std::string &path = b.path, &type = b.type;
  // An unknown type gives nullopt and links cannot be created, so both are invalid_request.
  std::optional<EntryType> t = type.empty() ? EntryType::File : ParseEntryType(type);
  if (!t || *t == EntryType::Link) return invalidRequest();
  auto p = cleanPath(path);
  if (p.err) return p.err;
  return runFile(ctx, sandbox, *t == EntryType::Dir ? kCreateDir : kCreateFile, {p.value});
}

Result<Reply> SandboxRoutes::move(const Ctx& ctx, const std::string& sandbox, const std::string& body) const {
  MoveBody b;
  if (auto err = decodeBody(body, b)) return err;
  const std::string &from = b.from, &to = b.to;
  auto f = cleanPath(from);
  if (f.err) return f.err;
  auto t = cleanPath(to);
  if (t.err) return t.err;
  // Moving a path onto itself succeeds without running anything.
  if (f.value == t.value) return noContent();
  // Refuses a move into the source's own subtree: "a" to "a/b" is refused, while "a" to "ab" is
  // allowed because the test includes the "/".
  if (t.value.starts_with(f.value + "/")) return invalidPath();
  return runFile(ctx, sandbox, kMove, {f.value, t.value});
}

Result<Reply> SandboxRoutes::remove(const Ctx& ctx, const std::string& sandbox, const std::string& body) const {
  RemoveBody b;
  if (auto err = decodeBody(body, b)) return err;
  const std::string& path = b.path;
  auto p = cleanPath(path);
  if (p.err) return p.err;
  // Since cleanPath refuses ".", the workspace root itself can never be deleted.
  return runFile(ctx, sandbox, kDelete, {p.value});
}

// The changes a diff compares (the diff script's first argument); turn,
// commit and branch need a ref.
enum class DiffMode { Turn, Uncommitted, Unstaged, Staged, Commit, Branch };

// Returns the wire word of each mode, or nullptr for a value outside the enum.
static const std::string* word(DiffMode m) {
  static const std::string w[] = {"turn", "uncommitted", "unstaged", "staged", "commit", "branch"};
  switch (m) {
    case DiffMode::Turn: return &w[0];
    case DiffMode::Uncommitted: return &w[1];
    case DiffMode::Unstaged: return &w[2];
    case DiffMode::Staged: return &w[3];
    case DiffMode::Commit: return &w[4];
    case DiffMode::Branch: return &w[5];
  }
  return nullptr;
}

Result<Reply> SandboxRoutes::diff(const Ctx& ctx, const std::string& sandbox, const std::string& mode,
                                  const std::string& ref, const std::string& to) const {
  // Allows 0 to 128 characters of letters, digits, ".", "_", "/" and "-"; an empty value passes
  // and is sent as an empty argument.
  static const re2::RE2 refPattern("[A-Za-z0-9._/-]{0,128}");
  std::optional<DiffMode> m = base::ParseWord<DiffMode>(mode);
  if (!m) return invalidRequest();
  for (const std::string* v : {&ref, &to}) {
    // A value that begins with "-" would reach git as an option.
    if (!re2::RE2::FullMatch(*v, refPattern) || v->find("..") != std::string::npos || v->starts_with("-"))
      return invalidRequest();
  }
  // These modes compare against a ref, so they need one; the other modes take ref and to as given.
  if ((*m == DiffMode::Turn || *m == DiffMode::Commit || *m == DiffMode::Branch) && ref.empty())
    return invalidRequest();
  auto r = exec(ctx, sandbox, script(diffScript, {mode, ref, to}), 60);
  if (r.err) return r.err;
  // Exit 3 from the diff script is not_found. Any other failure is git_failed without git's
  // output, unlike stage and commit.
  if (r.value.code == 3) return CodeError("not_found");
  if (r.value.code != 0) return CodeError("git_failed");
  return json(ToJSON(parseGit(r.value.out)));
}

Result<Reply> SandboxRoutes::stage(const Ctx& ctx, const std::string& sandbox, const std::string& body) const {
  StageBody b;
  if (auto err = decodeBody(body, b)) return err;
  std::vector<std::string>&paths = b.paths, &escaped = b.paths_escaped;
  const bool unstage = b.unstage;
  // Names that are not UTF-8 come percent-encoded, as the diff answer gave them.
  for (const auto& e : escaped) {
    std::string raw;
    if (!httpx::PercentDecode(e, &raw, true)) return invalidRequest();
    paths.push_back(std::move(raw));
  }
  // The limit counts plain and decoded names together, after the merge.
  if (paths.empty() || paths.size() > kMaxStagePaths) return invalidRequest();
  std::vector<std::string> args = {unstage ? "unstage" : "stage"};
  for (const auto& p : paths) {
    // No trimming here, so a name with leading or trailing spaces is staged as it stands.
    auto c = cleanPath(p, false);
    if (c.err) return c.err;
    args.push_back(c.value);
  }
  auto r = exec(ctx, sandbox, script(stageScript, args), 60);
  if (r.err) return r.err;
  if (r.value.code == 0) return noContent();
  if (r.value.code == 44) return CodeError("not_found");
  // Any exit other than 0 or 44 returns git's own output through gitFailed.
  return gitFailed(r.value.out);
}

Result<Reply> SandboxRoutes::commit(const Ctx& ctx, const std::string& sandbox, const std::string& body) const {
  CommitBody b;
  if (auto err = decodeBody(body, b)) return err;
  std::string& message = b.message;
  const bool all = b.all;
  // The message is trimmed before the length check, so a message of only spaces is refused as
  // empty.
  message = base::TrimSpace(message);
  if (message.empty() || message.size() > kMaxCommitMessage) return invalidRequest();
  auto r = exec(ctx, sandbox, script(commitScript, {message, all ? "all" : "", env_->git_email}), 60);
  if (r.err) return r.err;
  if (r.value.code == 44) return CodeError("not_found");
  if (r.value.code == 45) return CodeError("nothing_to_commit");
  if (r.value.code != 0) return gitFailed(r.value.out);
  std::string sha;
  // The SHA is the last word of the last line. For example, output "done\n [main] abc123\n" trims
  // to a last line "[main] abc123", giving "abc123". Empty output gives an empty sha.
  auto words = base::Split(base::TrimSpace(r.value.out), "\n");
  if (!words.empty()) {
    std::string last = base::TrimSpace(words.back());
    auto sp = last.find_last_of(" \t\r");
    sha = sp == std::string::npos ? last : last.substr(sp + 1);
  }
  Json j = Json::object();
  j["sha"] = sha;
  return json(j);
}

Reply SandboxRoutes::openTerminal(const std::string& sandbox) {
  // 24 random bytes become a 48-character hex ticket, two characters per byte, high nibble first.
  unsigned char raw[24];
  base::RandomBytes(raw, sizeof raw);
  static const char* hex = "0123456789abcdef";
  std::string ticket;
  for (unsigned char b : raw) {
    ticket += hex[b >> 4];
    ticket += hex[b & 15];
  }
  auto now = now_();
  {
    std::lock_guard g(mu_);
    // Expired tickets are purged on each open, so the map holds only tickets that are still live
    // plus any that expired since the last open.
    for (auto it = tickets_.begin(); it != tickets_.end();) {
      if (it->second.expires <= now)
        it = tickets_.erase(it);
      else
        ++it;
    }
    tickets_[ticket] = Ticket{sandbox, now + kTicketLife};
  }
  Json j = Json::object();
  j["url"] = "/v1/terminal/" + ticket;
  return json(j);
}

// Single use: the ticket is erased even when it has expired, so a second take of the same ticket
// always fails.
std::optional<std::string> SandboxRoutes::take(const std::string& ticket) {
  auto now = now_();
  std::lock_guard g(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return std::nullopt;
  Ticket t = it->second;
  tickets_.erase(it);
  if (t.expires <= now) return std::nullopt;
  return t.sandbox;
}

// ---- on the HTTP server ----

namespace {

// The shared error value of a route's wire code; other errors, and those
// that end as internal, pass unchanged (Fail logs them).
Error httpError(const Error& err) {
  // Codes with no status (0) or status 500 pass unchanged, so Fail logs the underlying error;
  // other codes become the shared wire error.
  std::string code = base::CodeOf(err);
  int status = httpx::CodeStatus(code);
  if (status == 0 || status == 500) return err;
  return httpx::ErrorOf(code);
}

void write(httpx::ResponseWriter& w, const Reply& rep) {
  for (const auto& [k, v] : rep.headers) w.Header().Set(k, v);
  // Set after the extra headers, so the reply's content type wins over a header of the same name.
  if (!rep.content_type.empty()) w.Header().Set("Content-Type", rep.content_type);
  w.WriteHeader(rep.status);
  if (!rep.body.empty()) w.Write(rep.body);
}

using Op = std::function<Result<Reply>(httpx::Request&, const std::string& sandbox)>;

}  // namespace

void RegisterRoutes(httpx::Router& mux, std::shared_ptr<SandboxRoutes> routes, Authenticate auth) {
  // Every wrapped route runs the same order: authenticate, resolve the sandbox, take a Call, run
  // the operation, release the Call, then write.
  auto wrap = [routes, auth](Op op) {
    return httpx::Handle([routes, auth, op](httpx::ResponseWriter& w, httpx::Request& r) -> Error {
      auto user = auth(r);
      if (user.err) return httpx::ErrUnauthorized;
      auto sb = routes->withSandbox(user.value, r.Param("id"));
      if (sb.err) return httpError(sb.err);
      // The request's work ends when its client leaves or the server stops;
      // the reply is written after the call has gone.
      auto call = routes->Begin(r.ctx, w.Socket(), !r.http10);
      // Being over the in-flight limit shows as sandbox_unavailable.
      if (!call) return httpError(CodeError("sandbox_unavailable"));
      r.ctx = call->ctx();
      auto rep = op(r, sb.value);
      call.reset();
      if (rep.err) return httpError(rep.err);
      write(w, rep.value);
      return nullptr;
    });
  };
  // The raw pointer stays valid while the handlers exist, because each wrapped handler keeps a
  // copy of the shared routes.
  SandboxRoutes* s = routes.get();
  const std::string t = "/v1/threads/{id}/";
  mux.Handle("GET", t + "fs/ls",
             wrap([s](httpx::Request& r, const std::string& sb) { return s->list(r.ctx, sb, r.Query("path")); }));
  mux.Handle("GET", t + "fs/file",
             wrap([s](httpx::Request& r, const std::string& sb) { return s->readFile(r.ctx, sb, r.Query("path")); }));
  mux.Handle("PUT", t + "fs/file", wrap([s](httpx::Request& r, const std::string& sb) -> Result<Reply> {
               // The router cut the body at kMaxFileSize, so the flag is checked before writeFile
               // can store a truncated file.
               if (r.body_too_large) return CodeError("file_too_large");
               return s->writeFile(r.ctx, sb, r.Query("path"), r.body);
             }),
             static_cast<size_t>(kMaxFileSize));
  mux.Handle("POST", t + "fs/create", wrap([s](httpx::Request& r, const std::string& sb) {
               // An oversized body is replaced by kMaxBody+1 spaces so that decodeBody refuses it
               // as invalid_request.
               return s->create(r.ctx, sb, r.body_too_large ? std::string(kMaxBody + 1, ' ') : r.body);
             }));
  mux.Handle("POST", t + "fs/move", wrap([s](httpx::Request& r, const std::string& sb) {
               return s->move(r.ctx, sb, r.body_too_large ? std::string(kMaxBody + 1, ' ') : r.body);
             }));
  mux.Handle("POST", t + "fs/delete", wrap([s](httpx::Request& r, const std::string& sb) {
               return s->remove(r.ctx, sb, r.body_too_large ? std::string(kMaxBody + 1, ' ') : r.body);
             }));
  mux.Handle("GET", t + "git/diff", wrap([s](httpx::Request& r, const std::string& sb) {
               return s->diff(r.ctx, sb, r.Query("mode"), r.Query("ref"), r.Query("to"));
             }));
  mux.Handle("POST", t + "git/stage", wrap([s](httpx::Request& r, const std::string& sb) {
               return s->stage(r.ctx, sb, r.body_too_large ? std::string(kMaxBody + 1, ' ') : r.body);
             }));
  mux.Handle("POST", t + "git/commit", wrap([s](httpx::Request& r, const std::string& sb) {
               return s->commit(r.ctx, sb, r.body_too_large ? std::string(kMaxBody + 1, ' ') : r.body);
             }));
  mux.Handle("POST", t + "terminal",
             wrap([s](httpx::Request&, const std::string& sb) -> Result<Reply> { return s->openTerminal(sb); }));
  // Not wrapped: authentication and the in-flight limit don't apply here, and the request goes
  // straight to ServeTerminal with the routes object.
  mux.Handle("GET", "/v1/terminal/{ticket}",
             [routes](httpx::ResponseWriter& w, httpx::Request& r) { ServeTerminal(w, r, *routes); });
}

}  // namespace pelmora::sandbox
