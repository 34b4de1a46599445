/*
 * Keeps the sign-in with a hosted service: the refresh token and user live in a private JSON file,
 * and the access token lives only in memory. The file helpers write through a temporary and a
 * rename, and they serialise writers with a lock file beside the target. An unreadable file is
 * moved aside rather than overwritten, and abandoned temporaries are cleared. Session loads the
 * file when constructed, signs in through Verify and renews the access token in Token. Renewals
 * run one at a time under renew_mu_, and generation_ lets a renewal notice a sign-in or sign-out
 * that happened during its call. Every save runs with mu_ held.
 */
#include "local/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "base/fd.h"
#include "base/httpclient.h"
#include "base/log.h"
#include "local/readfile.h"

namespace pelmora::local {

namespace fs = std::filesystem;
using base::Error;
using base::Json;

namespace {

Error sysError(const std::string& op, const std::string& path, int e) {
  return base::NewError(op + " " + path + ": " + std::strerror(e));
}

}  // namespace

// Creates parents first by recursion. An existing directory, or one made concurrently (EEXIST),
// counts as success, while an existing non-directory fails. An empty dir is a no-op.
Error MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return nullptr;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return base::NewError("mkdir " + dir + ": not a directory");
  }
  // The recursion stops at the top: the parent of "/" is "/" itself, and a relative single name
  // has an empty parent.
  std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (Error err = MakeDirs(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno != EEXIST) return sysError("mkdir", dir, errno);
    return nullptr;
  }
  // The mode is meant as given, whatever the process's umask.
  ::chmod(dir.c_str(), static_cast<mode_t>(mode));
  return nullptr;
}

// XDG_CONFIG_HOME is used only when absolute, then HOME/.config, then TMPDIR or /tmp; e.g.
// HOME=/home/u alone gives /home/u/.config/Pelmora.
std::string ConfigDir() {
  std::string base = base::EnvValue("XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') {
    std::string home = base::EnvValue("HOME");
    base = home.empty() ? std::string() : home + "/.config";
  }
  if (base.empty()) {
    std::string tmp = base::EnvValue("TMPDIR");
    base = tmp.empty() ? std::string("/tmp") : tmp;
  }
  return (fs::path(base) / "Pelmora").string();
}

// A missing file, or a missing folder on the way, reads as exists=false with no error; any other
// failure sets exists, so the caller can treat the file as present but damaged.
FileRead ReadWholeFile(const std::string& path) {
  FileRead r;
  int e = 0;
  base::Fd fd = OpenRegular(path, &e);
  if (!fd) {
    if (e == ENOENT || e == ENOTDIR) return r;
    r.exists = true;
    r.err = e == EINVAL ? base::NewError("open " + path + ": not a regular file") : sysError("open", path, e);
    return r;
  }
  r.exists = true;
  // One byte beyond the limit tells a file at the limit from a larger one.
  auto data = ReadUpTo(fd.get(), path, kConfigFileLimit + 1);
  if (data.err) {
    r.err = data.err;
  } else if (static_cast<int64_t>(data.value.size()) > kConfigFileLimit) {
    r.err = base::NewError("read " + path + ": larger than " + std::to_string(kConfigFileLimit) + " bytes");
  } else {
    r.data = std::move(data.value);
  }
  return r;
}

// Writes to a hidden temporary in the same folder, syncs it and renames it over path, so path
// holds either the old or the new whole content. On any failure the temporary is removed and path
// is left untouched.
Error WritePrivateFile(const std::string& path, const std::string& data) {
  std::string dir = fs::path(path).parent_path().string();
  if (Error err = MakeDirs(dir, 0700)) return err;
  // For session.json the template is ".session.json.XXXXXX", the shape RemoveStaleTemporaries
  // looks for.
  std::string tmpl = (fs::path(dir) / ("." + fs::path(path).filename().string() + ".XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  base::Fd fd(::mkostemp(name.data(), O_CLOEXEC));  // created with mode 0600
  if (!fd) return sysError("create", tmpl, errno);
  std::string tmp(name.data());
  auto fail = [&](const std::string& op) {
    Error err = sysError(op, tmp, errno);
    fd.reset();
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync");
  // A failed close also discards the temporary before the rename is attempted.
  if (Error err = fd.Close()) {
    ::unlink(tmp.c_str());
    return base::Wrap(err, "close " + tmp);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = sysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return nullptr;
}

// Locks a separate path.lock file with an exclusive flock that lasts as long as the returned
// descriptor. The call blocks while another holder has it, and O_NOFOLLOW refuses a symbolic link
// at the lock path.
base::Result<base::Fd> LockBeside(const std::string& path) {
  if (Error err = MakeDirs(fs::path(path).parent_path().string(), 0700)) return err;
  std::string lock = path + ".lock";
  base::Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // A folder the user made read-only may still hold a lock file from earlier.
  if (!fd && (errno == EACCES || errno == EROFS)) fd.reset(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return sysError("open", lock, errno);
  // An interrupted wait is retried; any other flock failure is returned.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return sysError("lock", lock, errno);
  }
  return fd;
}

// The file is renamed to path.bad, replacing an earlier .bad copy; a missing file is not an error.
Error MoveAside(const std::string& path) {
  std::string bad = path + ".bad";
  if (::rename(path.c_str(), bad.c_str()) != 0) {
    if (errno == ENOENT) return nullptr;
    return sysError("rename", path, errno);
  }
  // The damaged copy can still hold a token: private like the file it was.
  ::chmod(bad.c_str(), 0600);
  return nullptr;
}

// Removes temporaries left by an interrupted WritePrivateFile. Only regular files named prefix
// plus six letters or digits are removed, and only when older than 60 seconds, so a write still in
// progress in another copy is left alone. E.g. for session.json the prefix ".session.json." has 14
// characters, so names must have 20.
void RemoveStaleTemporaries(const std::string& path) {
  fs::path dir = fs::path(path).parent_path();
  std::string prefix = "." + fs::path(path).filename().string() + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const time_t limit = ::time(nullptr) - 60;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The six characters mkostemp puts in place of XXXXXX.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    bool ours = true;
    for (size_t i = prefix.size(); i < name.size(); ++i)
      if (!std::isalnum(static_cast<unsigned char>(name[i]))) ours = false;
    struct stat st;
    if (!ours || ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_mtime > limit) continue;
    ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

}  // namespace pelmora::local

// ---- the session ----

namespace pelmora::local {

namespace {

// Response bodies are kept only up to this many bytes; the rest is dropped.
constexpr size_t kBodyLimit = 1048576;
constexpr auto kCallLimit = std::chrono::seconds(30);
// An access token is renewed once it has this long or less left.
constexpr auto kRenewMargin = std::chrono::seconds(60);

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The path of a URL, without scheme, host and query.
std::string urlPath(const std::string& url) {
  size_t start = 0;
  size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    start = url.find('/', scheme + 3);
    if (start == std::string::npos) return "/";
  }
  size_t end = url.find_first_of("?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

struct Tokens {
  std::string access;
  int64_t expires_in = 0;
  std::string refresh;
};

Error decodeTokens(const Json& j, Tokens* t) {
  if (!j.is_object()) return base::NewError("token answer is not an object");
  base::JsonReader r(j);
  r.Str("access_token", t->access).Int("expires_in", t->expires_in).Str("refresh_token", t->refresh);
  return r.err();
}

}  // namespace

// Trailing slashes are trimmed so api_ + "/v1/..." has a single slash. An absent file leaves the
// session signed out. An unreadable file, invalid JSON, or JSON that is neither an object nor null
// sets damaged_, so the next save moves it aside.
Session::Session(std::string api, std::string file)
    : api_(trimSlashes(std::move(api))),
      file_(file.empty() ? (fs::path(ConfigDir()) / "session.json").string() : std::move(file)),
      now_([] { return base::Now(); }) {
  base::HttpOptions opts;
  opts.total_timeout = kCallLimit;
  http_ = std::make_unique<base::HttpClient>(opts);

  RemoveStaleTemporaries(file_);
  FileRead r = ReadWholeFile(file_);
  if (!r.exists) return;
  auto parsed = r.err ? base::Result<Json>(r.err) : base::Parse(r.data);
  if (!parsed.ok() || !(parsed.value.is_object() || parsed.value.is_null())) {
    damaged_ = true;
    return;
  }
  std::string refresh;
  Json user;
  base::JsonReader rd(parsed.value);
  rd.Str("refresh_token", refresh).Raw("user", user);
  if (rd.err()) {
    damaged_ = true;
    return;
  }
  // The access token is never stored, so the first Token call after start renews.
  refresh_ = refresh;
  user_ = user;
}

Session::~Session() = default;

// call_once makes the check and its log happen once, and later calls return the same stored error.
Error Session::urlError() {
  // Checked on first use, not at start: the check needs the HTTP library.
  std::call_once(url_checked_, [this] {
    if (Error err = base::RequireSecureURL(api_)) {
      url_err_ = base::Wrap(err, "PELMORA_API " + api_);
      base::LogError("hosted service address refused", {{"err", base::Text(url_err_)}});
    }
  });
  return url_err_;
}

// Expiry and freshness are computed with this clock from then on.
void Session::SetClock(std::function<base::Time()> now) {
  std::lock_guard g(mu_);
  now_ = std::move(now);
}

// signed_in depends only on the refresh token, not on whether the access token is still valid.
Json Session::Status() {
  std::lock_guard g(mu_);
  Json j = Json::object();
  j["api"] = api_;
  j["signed_in"] = !refresh_.empty();
  j["user"] = user_;
  return j;
}

// A transport failure becomes the "network" code. Any status below 300 succeeds, and the body is
// parsed only when out is given. Otherwise a body like {"error":{"code":"x"}} yields the code
// error "x", and anything else yields the path and status.
Error Session::send(const base::Ctx& ctx, const std::string& method, const std::string& path, const std::string& body,
                    const std::string& bearer, Json* out) {
  if (Error err = urlError()) return err;
  base::HttpRequest req;
  req.method = method;
  req.url = api_ + path;
  if (method == "POST") {
    req.headers.Add("Content-Type", "application/json");
    req.headers.Add("X-Client", "native");
    req.body = body;
  }
  if (!bearer.empty()) req.headers.Add("Authorization", "Bearer " + bearer);

  std::string got;
  auto res = http_->Do(ctx, req, nullptr, [&](std::string_view piece) -> Error {
    if (got.size() < kBodyLimit) got.append(piece.substr(0, kBodyLimit - got.size()));
    return nullptr;
  });
  if (!res.ok()) return base::CodeError("network");
  int status = res.value.status;
  if (status < 300) {
    if (!out) return nullptr;
    auto parsed = base::Parse(got);
    if (!parsed.ok()) return base::NewError(urlPath(req.url) + ": " + base::Text(parsed.err));
    *out = std::move(parsed.value);
    return nullptr;
  }
  auto parsed = base::Parse(got);
  if (parsed.ok()) {
    const Json* e = base::Member(parsed.value, "error");
    const Json* code = e ? base::Member(*e, "code") : nullptr;
    if (code && code->is_string() && !code->get<std::string>().empty())
      return base::CodeError(code->get<std::string>());
  }
  return base::NewError(urlPath(req.url) + ": status " + std::to_string(status));
}

Error Session::post(const base::Ctx& ctx, const std::string& path, const Json& body, Json* out) {
  return send(ctx, "POST", path, base::Encode(body), "", out);
}

// Any failure gives a null user, so Verify still signs in without one.
Json Session::me(const base::Ctx& ctx, const std::string& access) {
  Json user;
  if (send(ctx, "GET", "/v1/me", "", access, &user)) return Json();
  return user;
}

Error Session::SendCode(const base::Ctx& ctx, const std::string& phone) {
  Json body = Json::object();
  body["phone"] = phone;
  return post(ctx, "/v1/auth/sms/send", body, nullptr);
}

// The tokens and user are stored together under mu_, and generation_ is bumped so a renewal
// already in flight discards its result. A failed save is returned although the sign-in holds in
// memory.
base::Result<Json> Session::Verify(const base::Ctx& ctx, const std::string& phone, const std::string& code) {
  Json body = Json::object();
  body["phone"] = phone;
  body["code"] = code;
  Json answer;
  if (Error err = post(ctx, "/v1/auth/sms/verify", body, &answer)) return err;
  Tokens t;
  if (Error err = decodeTokens(answer, &t)) return base::Wrap(err, "/v1/auth/sms/verify");
  Json user = me(ctx, t.access);
  {
    std::lock_guard g(mu_);
    refresh_ = t.refresh;
    user_ = user;
    access_ = t.access;
    // E.g. expires_in 3600 gives an expiry one hour ahead; with the 60 s margin, fresh holds for
    // the first 59 minutes.
    expires_ = now_() + std::chrono::seconds(t.expires_in);
    ++generation_;
    if (Error err = save()) return err;
  }
  return Status();
}

// Called with mu_ held. The margin is strict: 61 s left is fresh, 60 s is not.
bool Session::fresh() const { return !access_.empty() && expires_ - now_() > kRenewMargin; }

base::Result<std::string> Session::Token(const base::Ctx& ctx) {
  {
    std::lock_guard g(mu_);
    if (refresh_.empty()) return base::CodeError("signed_out");
    if (fresh()) return access_;
  }
  // One renewal at a time, so one refresh token is in use: later callers wait
  // here and then find the renewed token. mu_ is not held across the call, so
  // what needs no fresh token (Status above all) answers at once.
  std::lock_guard renewing(renew_mu_);
  std::string refresh;
  uint64_t generation = 0;
  {
    std::lock_guard g(mu_);
    if (refresh_.empty()) return base::CodeError("signed_out");
    if (fresh()) return access_;
    refresh = refresh_;
    generation = generation_;
  }

  Json body = Json::object();
  body["refresh_token"] = refresh;
  Json answer;
  // The network call runs with only renew_mu_ held; generation records which sign-in it renews.
  Error err = post(ctx, "/v1/auth/refresh", body, &answer);
  Tokens t;
  if (!err) {
    if (Error derr = decodeTokens(answer, &t)) err = base::Wrap(derr, "/v1/auth/refresh");
  }

  std::lock_guard g(mu_);
  if (generation != generation_) {
    // Signed out or in again during the call: that sign-in holds, not this renewal.
    if (refresh_.empty()) return base::CodeError("signed_out");
    if (fresh()) return access_;
    // A newer sign-in whose token is not fresh is not replaced by this renewal's tokens.
    return base::CodeError("network");
  }
  if (!err) {
    access_ = t.access;
    expires_ = now_() + std::chrono::seconds(t.expires_in);
    // The refresh token is replaced only when the service sends a new one.
    if (!t.refresh.empty()) refresh_ = t.refresh;
    // The renewed token works whether or not it could be stored (a read-only
    // or full configuration folder): the failure is logged once.
    if (Error serr = save(); serr && !save_failure_logged_) {
      save_failure_logged_ = true;
      base::LogWarn("sign-in not saved", {{"err", base::Text(serr)}});
    }
    return access_;
  }
  // A network or decoding failure keeps the sign-in. Any other code comes from the service's
  // answer and ends it; refresh is passed so the file is removed only if it still holds that
  // token.
  std::string code = base::CodeOf(err);
  if (code.empty() || code == "network") return err;
  // The service refused the refresh token: the sign-in is over.
  clear();
  (void)save(refresh);  // signed out either way; a file left behind reads as signed in until the next refusal
  return base::CodeError("signed_out");
}

// The access token is cleared only when it is still the rejected one, which forces Token to renew.
// If another caller already replaced it, Token returns the newer token when fresh.
base::Result<std::string> Session::Renew(const base::Ctx& ctx, const std::string& rejected) {
  {
    std::lock_guard g(mu_);
    // Another caller may have renewed it already.
    if (access_ == rejected) access_.clear();
  }
  return Token(ctx);
}

// The local sign-in is cleared and saved before the service is told. The service's answer is
// ignored, and only the save's error is returned.
Error Session::Logout(const base::Ctx& ctx) {
  std::string refresh;
  Error err;
  {
    std::lock_guard g(mu_);
    refresh = refresh_;
    clear();
    err = save(refresh);
  }
  if (!refresh.empty()) {
    Json body = Json::object();
    body["refresh_token"] = refresh;
    (void)post(ctx, "/v1/auth/logout", body, nullptr);  // best effort: the local sign-in is already gone
  }
  return err;
}

// Called with mu_ held; the generation bump marks the sign-out for any renewal in flight.
void Session::clear() {
  refresh_.clear();
  user_ = Json();
  access_.clear();
  expires_ = base::Time{};
  ++generation_;
}

// Called with mu_ held. When signed out, the file is removed unless it holds a non-empty refresh
// token different from signedOut. E.g. Logout of token A removes a file holding A but keeps one
// holding B, written by another copy.
Error Session::save(const std::string& signedOut) {
  if (damaged_) {
    // Keep an unreadable sign-in file for the user instead of losing it.
    if (Error err = MoveAside(file_)) return err;
    damaged_ = false;
  }
  // Another copy of the program may share the file: the lock keeps its save
  // and this one apart.
  auto lock = LockBeside(file_);
  if (lock.err) return lock.err;
  if (refresh_.empty()) {
    // The file may hold another sign-in by now (made by that other copy): it stays.
    FileRead r = ReadWholeFile(file_);
    if (r.exists && !r.err) {
      auto parsed = base::Parse(r.data);
      std::string stored;
      if (parsed.ok() && parsed.value.is_object()) base::JsonReader(parsed.value).Str("refresh_token", stored);
      if (!stored.empty() && stored != signedOut) return nullptr;
    }
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return sysError("remove", file_, errno);
    return nullptr;
  }
  Json j = Json::object();
  j["refresh_token"] = refresh_;
  // A null user is left out of the file.
  if (!user_.is_null()) j["user"] = user_;
  return WritePrivateFile(file_, base::Encode(j));
}

// Always returns a session; the file defaults to session.json in ConfigDir.
base::Result<std::shared_ptr<Session>> NewSession(const std::string& api) {
  return std::make_shared<Session>(trimSlashes(api));
}

}  // namespace pelmora::local
