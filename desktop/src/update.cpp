/*
 * Checks for and installs application updates. Check fills in the endpoint template and fetches a
 * release JSON over https, or over loopback http when that is allowed. It parses the JSON with
 * ParseManifest and returns a Release only when that version is newer than the running one.
 * Install downloads the release's file into a private temporary folder, with bounded size and
 * thinned progress reports. It checks the minisign signature before and after stopServer, then
 * starts the file in a new session behind a shell that removes it afterwards. Both go through
 * fetch, which checks the address of every redirect hop and gives only the final answer to their
 * callbacks.
 */
#include "update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/fd.h"
#include "base/httpclient.h"
#include "base/spawn.h"
#include "base/text.h"
#include "minisign.h"

namespace pelmora::desktop {

using base::Error;
using base::Json;
using base::NewError;

namespace {

// "1 GiB", "64 MiB", or the number of bytes.
std::string sizeText(uint64_t n) {
  // Picks the largest unit that divides n exactly: 3<<30 gives "3 GiB", 64<<20 gives "64 MiB" and
  // 1500 gives "1500 bytes"; 0 skips both units and gives "0 bytes".
  if (n && n % (uint64_t(1) << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n && n % (uint64_t(1) << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Signs, empty text and leading zeros are refused ("01", "007"), as is anything from_chars cannot
// fit in 64 bits, so "18446744073709551616" also gives nullopt.
std::optional<uint64_t> number(std::string_view s) {
  if (!allDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Always yields at least one piece and keeps empty ones: "a..b" gives {"a","","b"} and "" gives
// {""}, so callers that check each piece with identOK reject empty identifiers.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t p = s.find(sep);
    out.push_back(s.substr(0, p));
    if (p == std::string_view::npos) return out;
    s.remove_prefix(p + 1);
  }
}

// Letters and digits as isalnum sees them, plus '-'; the cast keeps bytes above 127 from reaching
// isalnum as negative values.
bool identOK(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

// Moving past the inserted text by to.size() keeps a replacement that contains `from` from being
// replaced again.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

constexpr const char* kFetchFailed = "Could not fetch a valid release JSON from the remote";

base::HttpOptions httpOptions() {
  base::HttpOptions o;
  o.connect_timeout = std::chrono::seconds(30);
  o.header_timeout = std::chrono::seconds(60);
  o.idle_timeout = std::chrono::seconds(60);
  return o;
}

}  // namespace

// Build metadata is cut off first because it may itself contain '-': "1.0.0+a-b" has build "a-b"
// and no pre-release. A full example is "v1.2.3-rc.1+b.5", which gives 1, 2, 3 with pre "rc.1" and
// build "b.5". Numeric pre-release identifiers may not have leading zeros, while build identifiers
// may.
std::optional<Version> ParseVersion(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  Version v;
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    for (auto id : split(v.build, '.'))
      if (!identOK(id)) return std::nullopt;
    s = s.substr(0, plus);
  }
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    for (auto id : split(v.pre, '.'))
      if (!identOK(id) || (allDigits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
    s = s.substr(0, dash);
  }
  auto parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  auto a = number(parts[0]), b = number(parts[1]), c = number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a, v.minor = *b, v.patch = *c;
  return v;
}

// Returns -1, 0 or 1, and build metadata never counts. A version without a pre-release outranks
// the same core with one, so 1.0.0 is above 1.0.0-rc.1.
int CompareVersions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  auto x = split(a.pre, '.'), y = split(b.pre, '.');
  for (size_t i = 0; i < x.size() && i < y.size(); i++) {
    bool nx = allDigits(x[i]), ny = allDigits(y[i]);
    if (nx && ny) {
      // Comparing the lengths and then the text gives numeric order without converting to a
      // number; this holds only because ParseVersion refused leading zeros. For example "rc.10" is
      // above "rc.9".
      if (x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
      if (int c = x[i].compare(y[i])) return c < 0 ? -1 : 1;
    } else if (nx != ny) {
      // With all shared identifiers equal, the longer list is the later one, so "alpha" sorts
      // before "alpha.1".
      return nx ? -1 : 1;  // numeric identifiers sort first
    } else if (int c = x[i].compare(y[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return 0;
}

// Checks an RFC 3339 style stamp and rewrites it as "YYYY-MM-DD H:MM:SS.frac ±HH:MM:SS". The hour
// loses its zero padding and trailing zeros of the fraction are dropped. A stamp with no fraction
// gets ".0", and a zone of "Z" becomes "+00:00:00".
std::optional<std::string> DateText(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto digits = [&](size_t at, size_t n) { return at + n <= s.size() && allDigits(s.substr(at, n)); };
  // Requiring at least 20 characters makes sure every fixed position up to the seconds exists,
  // with at least one character left for the zone.
  if (!digits(0, 4) || s.size() < 20 || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2) || s[13] != ':' || !digits(14, 2) ||
      s[16] != ':' || !digits(17, 2))
    return std::nullopt;
  auto num = [&](size_t at, size_t n) { return std::atoi(std::string(s.substr(at, n)).c_str()); };
  int month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  int year = num(0, 4);
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A second of 60 is allowed for a leap second; February's limit grows to 29 in leap years, using
  // the 4/100/400 rule.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  size_t i = 19;
  std::string frac;
  if (i < s.size() && s[i] == '.') {
    size_t j = i + 1;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) j++;
    // The fraction must have between 1 and 9 digits; ".120" is kept as "12".
    if (j == i + 1 || j - i - 1 > 9) return std::nullopt;
    frac = std::string(s.substr(i + 1, j - i - 1));
    i = j;
  }
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  if (frac.empty()) frac = "0";
  std::string offset;
  // The zone must end the string exactly. An offset such as "-05:30" must have an hour of at most
  // 23 and minutes of at most 59, and becomes "-05:30:00".
  if (i + 1 == s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    offset = "+00:00:00";
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(i + 1, 2) && s[i + 3] == ':' &&
             digits(i + 4, 2)) {
    if (num(i + 1, 2) > 23 || num(i + 4, 2) > 59) return std::nullopt;
    offset = std::string(1, s[i]) + std::string(s.substr(i + 1, 5)) + ":00";
  } else {
    return std::nullopt;
  }
  char buf[64];
  // %.4s copies the year as written, so leading zeros in the year are kept.
  std::snprintf(buf, sizeof buf, "%.4s-%02d-%02d %d:%02d:%02d.", s.data(), month, day, hour, minute, second);
  return std::string(buf) + frac + " " + offset;
}

// The version is required and must parse. notes and pub_date are optional, and null counts as
// absent, but any other wrong type is an error. Without a "platforms" object, the top-level object
// itself must hold url and signature.
base::Result<Release> ParseManifest(const Json& m, const std::string& platform) {
  if (!m.is_object()) return NewError("the release JSON is not an object");
  Release r;
  auto str = [&](const char* key, std::string& out) {
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("version", r.version) || !ParseVersion(r.version)) return NewError("the release JSON has no valid version");
  if (auto it = m.find("notes"); it != m.end() && !it->is_null()) {
    if (!it->is_string()) return NewError("the release JSON has invalid notes");
    r.notes = it->get<std::string>();
  }
  if (auto it = m.find("pub_date"); it != m.end() && !it->is_null()) {
    if (!it->is_string()) return NewError("the release JSON has an invalid pub_date");
    r.date = DateText(it->get<std::string>());
    if (!r.date) return NewError("the release JSON has an invalid pub_date");
  }
  const Json* entry = nullptr;
  if (auto it = m.find("platforms"); it != m.end()) {
    if (!it->is_object()) return NewError("the release JSON has an invalid platforms object");
    // "<platform>-installer" is preferred over the bare platform key when both exist.
    for (const std::string& key : {platform + "-installer", platform}) {
      auto e = it->find(key);
      if (e != it->end()) {
        entry = &*e;
        break;
      }
    }
    if (!entry) return NewError("the platform \"" + platform + "\" was not found in the release JSON");
  } else {
    entry = &m;
  }
  auto field = [&](const char* key, std::string& out) {
    auto it = entry->find(key);
    if (it == entry->end() || !it->is_string() || it->get<std::string>().empty()) return false;
    out = it->get<std::string>();
    return true;
  };
  // The is_object check runs before field's lookups, because the platform key may name a
  // non-object value.
  if (!entry->is_object() || !field("url", r.url) || !field("signature", r.signature))
    return NewError("the release JSON has no url and signature for \"" + platform + "\"");
  return r;
}

// Missing notes or date become null, so the page always sees all four keys.
Json UpdateInfo(const Release& r) {
  Json j = Json::object();
  j["version"] = r.version;
  j["current"] = r.current;
  j["notes"] = r.notes ? Json(*r.notes) : Json(nullptr);
  j["date"] = r.date ? Json(*r.date) : Json(nullptr);
  return j;
}

std::string UpdateInfoJSON(const Release& r) { return base::Encode(UpdateInfo(r)); }

// The current version is filled in first, followed by the fixed target, architecture and bundle
// type; text is substituted exactly as given.
std::string Updater::EndpointURL() const {
  std::string u = s_.endpoint;
  u = replaceAll(u, "{{current_version}}", s_.currentVersion);
  u = replaceAll(u, "{{target}}", "linux");
  u = replaceAll(u, "{{arch}}", "x86_64");
  u = replaceAll(u, "{{bundle_type}}", "installer");
  return u;
}

Error Updater::checkURL(const std::string& url) const {
  if (url.starts_with("https://")) return nullptr;
  if (s_.allowLoopbackHttp && url.starts_with("http://") && base::IsLoopbackURL(url)) return nullptr;
  return NewError("the update address must use https: " + url);
}

// Unlisted codes fall back to their class: 299 gives "Success", while 99 and 600 give "Unknown
// Status".
std::string ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: break;
  }
  // Codes outside the table still say what kind of answer they are.
  switch (status / 100) {
    case 1: return "Informational";
    case 2: return "Success";
    case 3: return "Redirection";
    case 4: return "Client Error";
    case 5: return "Server Error";
    default: return "Unknown Status";
  }
}

// An empty key means "not configured" before any parsing; any other key yields the parser's own
// error, or nothing when it parses.
Error CheckPublicKey(const std::string& publicKey) {
  if (publicKey.empty()) return NewError("the updater is not configured");
  auto key = ParseMinisignPublicKey(publicKey);
  return key.ok() ? nullptr : key.err;
}

namespace {

// 300 and 304 are not followed; they come back to the caller as final answers.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// location resolved against base: absolute, scheme-relative or path-absolute.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
  // An empty Location cannot be resolved; a value is taken as already absolute when "://" comes
  // before its first '/'.
  if (location.empty()) return std::nullopt;
  // Absolute (any scheme: the address check decides), scheme-relative or path-absolute.
  if (size_t colon = location.find("://"); colon != std::string::npos && location.find('/') > colon) return location;
  // The other two forms need the base's scheme, so a base without "://" resolves nothing.
  size_t scheme = base.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  if (location.starts_with("//")) return base.substr(0, scheme + 1) + location;
  // Relative paths such as "x/y" are refused.
  if (location[0] != '/') return std::nullopt;
  size_t pathStart = base.find('/', scheme + 3);
  return (pathStart == std::string::npos ? base : base.substr(0, pathStart)) + location;
}

}  // namespace

// Requests url, following redirects; onHead and onBody see only the final
// answer. Returns its status.
base::Result<int> Updater::fetch(const std::string& start, const char* accept,
                                 const std::function<Error(const base::HttpResponse&)>& onHead,
                                 const std::function<Error(std::string_view)>& onBody) const {
  base::HttpClient client(httpOptions());
  std::string url = start;
  for (int hop = 0;; hop++) {
    // The address of every hop is checked, so a redirect to plain http fails here.
    if (auto err = checkURL(url)) return err;
    base::HttpRequest req;
    req.url = url;
    req.headers.Add("Accept", accept);
    int status = 0;
    std::string location;
    // The status of every answer is recorded, but only a non-redirect head reaches onHead, and
    // bodies of redirects are dropped.
    auto head = [&](const base::HttpResponse& h) -> Error {
      status = h.status;
      if (isRedirect(status)) {
        location = h.headers.Get("Location");
        return nullptr;
      }
      return onHead ? onHead(h) : nullptr;
    };
    auto body = [&](std::string_view piece) -> Error {
      if (isRedirect(status)) return nullptr;
      return onBody ? onBody(piece) : nullptr;
    };
    auto res = client.Do(base::Background(), req, head, body);
    if (!res.ok()) {
      // When a final status arrived before the failure, the result carries both, so callers can
      // report the status; 0 means no final head was seen.
      if (status != 0 && !isRedirect(status)) return base::Result<int>(status, res.err);
      return res.err;
    }
    if (!isRedirect(status)) return status;
    // hop counts from 0, so kMaxRedirects redirects are followed and the next one is refused.
    if (hop == kMaxRedirects) return NewError("too many redirects (more than " + std::to_string(kMaxRedirects) + ")");
    auto next = resolveLocation(url, location);
    if (!next) return NewError("a redirect without a usable Location: " + location);
    url = *next;
  }
}

base::Result<std::optional<Release>> Updater::Check() const {
  if (auto err = CheckPublicKey(s_.publicKey)) return err;
  if (s_.endpoint.empty()) return NewError("the updater is not configured");
  std::string url = EndpointURL();
  if (auto err = checkURL(url)) return err;
  std::string body;
  constexpr size_t kMaxManifest = 1 << 20;
  // The body is capped at 1 MiB while it streams in; going over aborts the transfer with an error,
  // and the status is kept.
  auto got = fetch(url, "application/json", nullptr, [&](std::string_view piece) -> Error {
    if (body.size() + piece.size() > kMaxManifest) return NewError("the release JSON is larger than 1 MiB");
    body.append(piece);
    return nullptr;
  });
  if (!got.ok() && got.value == 0) return base::Wrap(got.err, kFetchFailed);
  int status = got.value;
  // No content: the server's way of saying there is nothing newer.
  if (status == 204) return std::optional<Release>();
  // A non-2xx status is reported by its number, even when the body also failed.
  if (status < 200 || status > 299) return NewError(std::string(kFetchFailed) + ": status " + std::to_string(status));
  if (!got.ok()) return base::Wrap(got.err, kFetchFailed);
  auto json = base::Parse(body);
  if (!json.ok()) return NewError(std::string(kFetchFailed) + ": " + base::Text(json.err));
  auto rel = ParseManifest(json.value);
  if (!rel.ok()) return NewError(std::string(kFetchFailed) + ": " + base::Text(rel.err));
  auto current = ParseVersion(s_.currentVersion);
  if (!current) return NewError("the running version is no valid version: " + s_.currentVersion);
  // ParseManifest already proved the version parses, so dereferencing here is sound. An equal or
  // older release gives an empty optional, and current is set only on a newer one.
  if (CompareVersions(*ParseVersion(rel.value.version), *current) <= 0) return std::optional<Release>();
  rel.value.current = s_.currentVersion;
  return std::optional<Release>(rel.value);
}

namespace {

// A private folder for the installer, removed with what it holds unless kept.
class InstallDir {
 public:
  // TMPDIR is used when it is set and non-empty. mkdtemp replaces the XXXXXX and creates the
  // folder with mode 0700.
  Error Create() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelmora-update-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
      return NewError("cannot create a folder for the installer: " + std::string(std::strerror(errno)));
    dir_ = buf.data();
    return nullptr;
  }
  // Removes only the installer file and then the folder; Keep leaves both for the installer's
  // shell to remove.
  ~InstallDir() {
    if (dir_.empty() || keep_) return;
    ::unlink(File().c_str());
    ::rmdir(dir_.c_str());
  }
  std::string File() const { return dir_ + "/pelmora-installer"; }
  const std::string& Path() const { return dir_; }
  void Keep() { keep_ = true; }

 private:
  std::string dir_;
  bool keep_ = false;
};

// Loops over short writes and retries on EINTR; a write of 0 bytes counts as failure so the loop
// cannot spin.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return NewError("cannot write the installer file: " + std::string(std::strerror(errno)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

}  // namespace

namespace {

// Thins out the download's progress for the page.
class Progress {
 public:
  // Holds a reference, so the caller's ProgressFn must outlive this object.
  explicit Progress(const ProgressFn& fn) : fn_(fn) {}
  // With a length, a report goes out when the whole percent changes: for a total of 1000, 5 and 9
  // bytes both give 0% (only the first is reported), and 10 bytes gives 1%. A total of 0 counts as
  // 100%. Without a length, reports are at least 100 ms apart.
  void Piece(uint64_t received, std::optional<uint64_t> total) {
    if (!fn_) return;
    auto now = std::chrono::steady_clock::now();
    bool due;
    if (total) {
      uint64_t percent = *total ? received * 100 / *total : 100;
      due = !sent_ || percent != percent_;
      percent_ = percent;
    } else {
      due = !sent_ || now - at_ >= std::chrono::milliseconds(100);
    }
    if (due) send(received, total, now);
  }
  // Reports unless the last report already carried this count, so the final count is delivered
  // exactly once.
  void End(uint64_t received, std::optional<uint64_t> total) {
    if (fn_ && (!sent_ || reported_ != received)) send(received, total, std::chrono::steady_clock::now());
  }

 private:
  void send(uint64_t received, std::optional<uint64_t> total, std::chrono::steady_clock::time_point now) {
    fn_(received, total);
    sent_ = true;
    reported_ = received;
    at_ = now;
  }
  const ProgressFn& fn_;
  bool sent_ = false;
  uint64_t reported_ = 0, percent_ = 0;
  std::chrono::steady_clock::time_point at_;
};

}  // namespace

base::Result<std::string> Updater::Install(const Release& r, const ProgressFn& progress,
                                           const std::function<void()>& stopServer) const {
  if (auto err = CheckPublicKey(s_.publicKey)) return err;
  // Cannot fail here, because CheckPublicKey has just parsed the same key.
  auto key = ParseMinisignPublicKey(s_.publicKey);
  if (auto err = checkURL(r.url)) return err;

  InstallDir dir;
  if (auto err = dir.Create()) return err;
  std::string path = dir.File();
  // O_EXCL and O_NOFOLLOW make an existing file or link at the path fail rather than be written
  // through. Mode 0700 lets the file be run, and O_CLOEXEC keeps this descriptor from spawned
  // children.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd) return NewError("cannot create the installer file: " + std::string(std::strerror(errno)));

  std::optional<uint64_t> total;
  uint64_t received = 0;
  // Progress once per whole percent of an announced length, else at most
  // every 100 ms; the first piece and the end always.
  Progress report(progress);
  // A non-2xx head aborts before any body is read. Content-Length counts only when it is all
  // digits and fits 64 bits; otherwise the length stays unknown.
  auto onHead = [&](const base::HttpResponse& head) -> Error {
    if (head.status < 200 || head.status > 299) return NewError("bad status");
    std::string len = head.headers.Get("Content-Length");
    uint64_t v = 0;
    if (allDigits(len) && std::from_chars(len.data(), len.data() + len.size(), v).ec == std::errc()) total = v;
    return nullptr;
  };
  // kept is what is already on disk. The new piece is checked against the announced length, or
  // against maxUnannouncedDownload when there is none, before it is written.
  auto onBody = [&](std::string_view piece) -> Error {
    uint64_t kept = received;
    received += piece.size();
    // Cut: the page last hears of what was kept.
    if (total && received > *total) {
      report.End(kept, total);
      return NewError("the download is longer than its announced length of " + std::to_string(*total) + " bytes");
    }
    if (!total && received > s_.maxUnannouncedDownload) {
      report.End(kept, total);
      return NewError("the download is larger than " + sizeText(s_.maxUnannouncedDownload) +
                      " without an announced length");
    }
    if (auto err = writeAll(fd.get(), piece)) return err;
    report.Piece(received, total);
    return nullptr;
  };
  auto got = fetch(r.url, "application/octet-stream", onHead, onBody);
  // Syncing and closing happen on every path before any result is judged, and closed is false if
  // either step failed.
  bool closed = ::fsync(fd.get()) == 0;
  closed = !fd.Close() && closed;
  // Status errors come first, including onHead's "bad status": 404 gives "Download request failed
  // with status: 404 Not Found".
  if (got.value != 0 && (got.value < 200 || got.value > 299))
    return NewError("Download request failed with status: " + std::to_string(got.value) + " " +
                    ReasonPhrase(got.value));
  if (!got.ok()) return base::Wrap(got.err, "the download failed");
  // A body shorter than its announced length is refused.
  if (total && received != *total)
    return NewError("the download ended after " + std::to_string(received) + " of " + std::to_string(*total) +
                    " bytes");
  if (!closed) return NewError("cannot write the installer file");
  report.End(received, total);

  // The file is verified before stopServer, so a bad download leaves the server running.
  std::string why = VerifyMinisignFile(key.value, r.signature, path);
  if (!why.empty()) return NewError(why);

  // stopServer may be empty, in which case nothing is stopped.
  if (stopServer) stopServer();

  // What runs is what is on disk now: check it once more.
  why = VerifyMinisignFile(key.value, r.signature, path);
  if (!why.empty()) return NewError(why);

  // A session of its own, so that it outlives the application it replaces;
  // its output goes where ours does. A shell waits for it and then removes
  // the installer and its folder, so a finished update leaves nothing.
  base::SpawnOptions installer;
  // The shell gets the installer path as $0 and the folder as $1. It runs the installer with
  // --passive, keeps its exit status, removes the file and then the folder, and exits with that
  // status.
  installer.argv = {"/bin/sh", "-c", "\"$0\" --passive; s=$?; rm -f -- \"$0\"; rmdir -- \"$1\"; exit $s", path,
                    dir.Path()};
  installer.in = base::Stdio::Null();
  installer.group = base::ProcessGroup::kNewSession;
  installer.close_other_fds = false;
  if (auto started = base::Spawn(installer); started.err)
    return NewError("cannot start the installer: " + base::InnermostText(started.err));
  // Keep is called only after a successful spawn; if the start fails, the destructor still removes
  // the file and folder.
  dir.Keep();  // the installer runs from it
  return path;
}

}  // namespace pelmora::desktop
