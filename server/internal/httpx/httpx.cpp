/*
 * Provides HTTP building blocks: headers, percent-decoding and query lookup, error values that
 * carry a status, JSON replies and body decoding, middleware for logging, CORS and guarding, and a
 * path router. Handlers return an Error, and Handle passes a non-null one to Fail. Fail finds the
 * status in a registry keyed by error node identity, which NewError fills. Guard refuses requests
 * before they reach a route, and Log wraps handlers and catches their exceptions. Router::Serve
 * decodes path segments, picks the most specific route and fills Request::params before calling
 * its handler.
 */
#include "httpx/httpx.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "base/log.h"
#include "base/text.h"

namespace pelmora::httpx {

using base::EqualFoldASCII;

// Names compare case-insensitively in ASCII. The first field with the name wins, and a missing one
// gives an empty string.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : list_)
    if (EqualFoldASCII(k, name)) return v;
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& [k, v] : list_)
    if (EqualFoldASCII(k, name)) return true;
  return false;
}

void Headers::Set(std::string name, std::string value) {
  // Every existing field with this name, in any case, is removed first, so exactly one remains.
  Del(name);
  list_.emplace_back(std::move(name), std::move(value));
}

// Keeps existing fields with the same name, which repeated headers need.
void Headers::Add(std::string name, std::string value) { list_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  list_.erase(std::remove_if(list_.begin(), list_.end(), [&](const auto& f) { return EqualFoldASCII(f.first, name); }),
              list_.end());
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool PercentDecode(std::string_view in, std::string* out, bool plusIsSpace) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // A '%' needs two more bytes, so "%4" or a trailing "%" fails the whole decode.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // Example: "%2F" gives hi 2 and lo 15, the byte 0x2F.
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

namespace {
// Calls fn(key, value) for each pair of the query, decoded; stops when fn returns true.
template <typename F>
void eachQuery(std::string_view q, F fn) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // q becomes the rest after the first '&'. A pair with no '&' after it ends the loop.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pairs from "&&" or a trailing "&" are skipped.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    // A pair whose key or value fails to decode is skipped instead of failing the request. A key
    // without '=' gets an empty value.
    if (!PercentDecode(pair.substr(0, eq), &k, true)) continue;
    if (eq != std::string_view::npos && !PercentDecode(pair.substr(eq + 1), &v, true)) continue;
    if (fn(k, v)) return;
  }
}
}  // namespace

std::string Request::Query(std::string_view key) const {
  std::string out;
  // The first matching pair wins. A missing key and an empty value both give "", and HasQuery
  // tells them apart.
  eachQuery(raw_query, [&](const std::string& k, const std::string& v) {
    if (k != key) return false;
    out = v;
    return true;
  });
  return out;
}

bool Request::HasQuery(std::string_view key) const {
  bool found = false;
  // The assignment doubles as the stop signal, ending the walk at the first match.
  eachQuery(raw_query, [&](const std::string& k, const std::string&) { return found = k == key; });
  return found;
}

// Error values with a status: the status of each is kept beside its identity.
namespace {
std::mutex& registryMu() {
  static std::mutex mu;
  return mu;
}
// Maps each node that carries a status, by address, to that status. Lookups go by identity, so two
// errors made separately with the same code are different keys.
std::map<const base::ErrorNode*, int>& registry() {
  static std::map<const base::ErrorNode*, int> m;
  return m;
}
}  // namespace

Error NewError(int status, std::string code) {
  auto node = std::make_shared<base::ErrorNode>();
  // The code doubles as the text, so base::Text of the error is the code.
  node->text = code;
  node->code = std::move(code);
  std::lock_guard g(registryMu());
  registry()[node.get()] = status;
  return Error(std::move(node));
}

bool StatusOf(const Error& err, int* status, std::string* code) {
  if (!err) return false;
  {
    std::lock_guard g(registryMu());
    // Only this node is checked while the lock is held. The lock is released before the code
    // recurses into wrapped errors.
    auto it = registry().find(err.operator->());
    if (it != registry().end()) {
      *status = it->second;
      *code = err->code;
      return true;
    }
  }
  // Goes depth-first through wrapped errors. The first registered node found decides both status
  // and code.
  for (const auto& w : err->wrapped)
    if (StatusOf(w, status, code)) return true;
  return false;
}

// These run during static initialization. ErrorOf and the registry keep their state in
// function-local statics, which exist from first use whatever the file order.
const Error ErrBadRequest = ErrorOf("invalid_request");
const Error ErrUnauthorized = ErrorOf("unauthorized");
const Error ErrForbidden = ErrorOf("forbidden");
const Error ErrNotFound = ErrorOf("not_found");
const Error ErrInternal = ErrorOf("internal");

Handler Handle(HandlerFunc fn) {
  return [fn = std::move(fn)](ResponseWriter& w, Request& r) {
    // A null Error means fn wrote its own reply; any other error is answered through Fail.
    if (Error err = fn(w, r)) Fail(w, r, err);
  };
}

void JSON(ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  // Content-Type is set before WriteHeader sends the header.
  w.WriteHeader(status);
}

void JSON(ResponseWriter& w, int status, const Json& value) {
  std::string body = base::Encode(value);
  // A trailing newline ends the body.
  body.push_back('\n');
  JSON(w, status);
  w.Write(body);
}

namespace {
Json errorBody(const std::string& code) {
  Json inner = Json::object();
  inner["code"] = code;
  Json j = Json::object();
  j["error"] = inner;
  return j;
}
}  // namespace

void Fail(ResponseWriter& w, const Request& r, const Error& err) {
  int status = 0;
  std::string code;
  // An error with no registered status is logged with the path and answered as 500 "internal", so
  // its text is not put in the body.
  if (!StatusOf(err, &status, &code)) {
    base::LogError("request failed", {{"path", r.path}, {"err", base::Text(err)}});
    status = 500;
    code = "internal";
  }
  JSON(w, status, errorBody(code));
}

namespace {
// The end of the first JSON object or array in s (which starts with '{' or
// '['), or npos when it does not end or nests deeper than maxDepth.
size_t firstValueEnd(std::string_view s, size_t maxDepth) {
  // Tracks the nesting of objects and arrays outside strings only; brackets inside strings do not
  // count.
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      // A backslash skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) return std::string_view::npos;
    } else if (c == '}' || c == ']') {
      // A closing bracket before any opening one makes the text unusable.
      if (depth == 0) return std::string_view::npos;
      // Example: {"a":[1]} x returns 9, the index just past the closing brace; the " x" after it
      // is never parsed.
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}
}  // namespace

Error DecodeObject(const Request& r, Json* out, size_t limit) {
  if (r.body_too_large) return ErrBadRequest;
  return DecodeObject(r.body, out, limit);
}

Error DecodeObject(std::string_view body, Json* out, size_t limit) {
  if (body.size() > limit) return ErrBadRequest;
  // Leading JSON whitespace is skipped, and an empty or all-space body is refused.
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return ErrBadRequest;
  body.remove_prefix(start);
  Json j;
  if (body.starts_with("null")) {
    j = Json::object();  // null leaves the target as it is
  } else {
    if (body[0] != '{') return ErrBadRequest;
    // Nesting deeper than 256 or an unclosed value is refused before the parser runs. Only the
    // first value's bytes are parsed.
    size_t end = firstValueEnd(body, 256);
    if (end == std::string_view::npos) return ErrBadRequest;
    auto parsed = base::Parse(body.substr(0, end));
    // Parsing must succeed and must give an object.
    if (parsed.err || !parsed.value.is_object()) return ErrBadRequest;
    j = std::move(parsed.value);
  }
  *out = std::move(j);
  return nullptr;
}

Error Decode(const Request& r, std::initializer_list<std::string_view> known,
             const std::function<void(base::JsonReader&)>& read, size_t limit) {
  if (r.body_too_large) return ErrBadRequest;
  return Decode(std::string_view(r.body), known, read, limit);
}

Error Decode(std::string_view body, std::initializer_list<std::string_view> known,
             const std::function<void(base::JsonReader&)>& read, size_t limit) {
  Json j;
  // Every failure, from size and syntax to unknown fields and read errors, comes back as
  // ErrBadRequest.
  if (Error err = DecodeObject(body, &j, limit)) return err;
  // A truthy result from base::CheckKnown with the known names rejects the body before read runs.
  if (base::CheckKnown(j, known)) return ErrBadRequest;
  base::JsonReader reader(j);
  // read may be empty, in which case the body is only checked.
  if (read) read(reader);
  // read records problems in the reader instead of returning them; they are checked once it has
  // run.
  return reader.err() ? ErrBadRequest : nullptr;
}

namespace {
// Records the status a handler writes; everything else goes to the writer below.
class statusWriter : public ResponseWriter {
 public:
  explicit statusWriter(ResponseWriter& w) : w_(w) {}
  Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    status_ = status;
    w_.WriteHeader(status);
  }
  bool Write(std::string_view data) override { return w_.Write(data); }
  // The stream is kept so Log can put off its line until the stream ends.
  std::shared_ptr<Stream> StartStream(int status) override {
    status_ = status;
    stream_ = w_.StartStream(status);
    return stream_;
  }
  bool Reset() override { return w_.Reset(); }
  ResponseWriter& Unwrap() override { return w_; }
  int status() const { return status_; }
  const std::shared_ptr<Stream>& stream() const { return stream_; }

 private:
  ResponseWriter& w_;
  // Stays 200 when the handler writes a body without calling WriteHeader.
  int status_ = 200;
  std::shared_ptr<Stream> stream_;
};
}  // namespace

Handler Log(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    auto started = std::chrono::steady_clock::now();
    statusWriter sw(w);
    try {
      next(sw, r);
    } catch (const std::exception& ex) {
      base::LogError("panic", {{"path", r.path}, {"err", ex.what()}});
      // After an exception the underlying writer is reset and a 500 "internal" error body is sent.
      w.Reset();
      JSON(w, 500, errorBody("internal"));
    } catch (...) {
      base::LogError("panic", {{"path", r.path}, {"err", "unknown exception"}});
      w.Reset();
      JSON(w, 500, errorBody("internal"));
    }
    // Method, path and status are copied into the lambda because it can run after this handler has
    // returned.
    auto line = [method = r.method, path = r.path, status = sw.status()](std::chrono::steady_clock::time_point end,
                                                                         std::chrono::steady_clock::time_point start) {
      // Milliseconds, truncated.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
      base::LogInfo(
          "http",
          {{"method", method}, {"path", path}, {"status", std::to_string(status)}, {"ms", std::to_string(ms.count())}});
    };
    // A streamed reply is logged when its stream ends; any other once it is
    // on its way, with the time its handler took.
    if (sw.stream())
      sw.stream()->OnClosed([line, started] { line(std::chrono::steady_clock::now(), started); });
    else
      w.AfterReply([line, started, end = std::chrono::steady_clock::now()] { line(end, started); });
  };
}

Middleware CORS(std::vector<std::string> origins) {
  return [origins = std::move(origins)](Handler next) -> Handler {
    return [origins, next = std::move(next)](ResponseWriter& w, Request& r) {
      std::string origin = r.header.Get("Origin");
      // Only listed origins get the allow headers; any other origin gets none.
      if (!origin.empty() && std::find(origins.begin(), origins.end(), origin) != origins.end()) {
        Headers& h = w.Header();
        h.Set("Access-Control-Allow-Origin", origin);
        h.Set("Access-Control-Allow-Credentials", "true");
        h.Set("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Client");
        h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        // Add, not Set, so Vary values set elsewhere stay.
        h.Add("Vary", "Origin");
      }
      // Every OPTIONS request ends here with 204, whatever its origin, and never reaches next.
      if (r.method == "OPTIONS") {
        w.WriteHeader(204);
        return;
      }
      next(w, r);
    };
  };
}

bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr[0] == '[') {
    // Bracketed IPv6: "[::1]:80" gives host "::1" and port "80". The bracket must be followed
    // directly by ':'.
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    *host = std::string(addr.substr(1, close - 1));
    *port = std::string(addr.substr(close + 2));
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  // A second colon before the last one means an unbracketed IPv6 address, which is refused.
  // "host:" gives an empty port.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;
  *host = std::string(addr.substr(0, colon));
  *port = std::string(addr.substr(colon + 1));
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  // Brackets around an IPv6 literal are removed first, so "[::1]" matches.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (EqualFoldASCII(host, "localhost") || host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 as a dotted quad.
  int parts = 0;
  for (size_t at = 0;; ++parts) {
    size_t dot = host.find('.', at);
    std::string_view p = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if ((parts == 0 && p != "127") || p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (dot == std::string_view::npos) return parts == 3;
    at = dot + 1;
  }
}

namespace {
// The host part of a Host field ("name", "name:port", "[v6]:port", "[v6]").
std::string hostOnly(std::string_view field) {
  if (!field.empty() && field[0] == '[') {
    size_t close = field.find(']');
    // "[::1]:8080" gives "[::1]" with its brackets. With no closing bracket, the field is returned
    // whole.
    return close == std::string_view::npos ? std::string(field) : std::string(field.substr(0, close + 1));
  }
  size_t colon = field.rfind(':');
  // "name:80" gives "name"; a field without a colon is all host.
  return std::string(colon == std::string_view::npos ? field : field.substr(0, colon));
}

bool tokenMatches(std::string_view given, const std::string& token) {
  // Constant time in the token's length: the lengths are compared last.
  std::string padded(given.substr(0, token.size()));
  // given is cut or padded to the token's length, so CRYPTO_memcmp reads the same number of bytes
  // from each.
  padded.resize(token.size(), '\0');
  bool same = CRYPTO_memcmp(padded.data(), token.data(), token.size()) == 0;
  // A longer given that starts with the token passes the compare and fails here.
  return same && given.size() == token.size();
}
}  // namespace

Error GuardRefusal(const GuardOptions& opts, const Request& r) {
  std::string origin = r.header.Get("Origin");
  // A request without Origin passes this check; one with an unlisted Origin is refused.
  if (r.header.Has("Origin") && std::find(opts.origins.begin(), opts.origins.end(), origin) == opts.origins.end())
    return ErrForbidden;
  // The order of checks decides the answer: origin and host refusals give 403 before the token is
  // looked at, and a token refusal gives 401.
  if (opts.loopback) {
    std::string host = hostOnly(r.header.Get("Host"));
    // The bracket-free form is what gets compared with listen_host, and an empty host never
    // matches it.
    std::string bare = host.size() >= 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    if (!IsLoopbackHost(host) && !(EqualFoldASCII(bare, opts.listen_host) && !bare.empty())) return ErrForbidden;
  }
  // An empty token turns this check off, and token_exempt can let chosen requests through without
  // one.
  if (!opts.token.empty() && !(opts.token_exempt && opts.token_exempt(r))) {
    std::string auth = r.header.Get("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // The scheme "Bearer " matches in any case; the token after it must match exactly.
    if (auth.size() < kBearer.size() || !EqualFoldASCII(auth.substr(0, kBearer.size()), kBearer) ||
        !tokenMatches(std::string_view(auth).substr(kBearer.size()), opts.token))
      return ErrUnauthorized;
  }
  return nullptr;
}

Middleware Guard(GuardOptions opts) {
  return [opts = std::move(opts)](Handler next) -> Handler {
    return [opts, next = std::move(next)](ResponseWriter& w, Request& r) {
      // A refused request never reaches next; Fail writes the error body for its status.
      if (Error err = GuardRefusal(opts, r)) return Fail(w, r, err);
      next(w, r);
    };
  };
}

namespace {
// "{name}" marks a parameter; "{}" counts as one with an empty name.
bool isWild(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }
}  // namespace

void Router::Handle(std::string method, std::string pattern, httpx::Handler h, size_t bodyLimit) {
  Route rt;
  rt.method = std::move(method);
  // Patterns split the same way as request paths: "/a/{id}" gives "", "a", "{id}", so a route only
  // matches paths with the same number of segments.
  rt.segs = base::Split(pattern, "/");
  for (const auto& seg : rt.segs) rt.literal.push_back(!isWild(seg));
  rt.h = std::move(h);
  rt.body_limit = bodyLimit;
  routes_.push_back(std::move(rt));
}

namespace {

void plainText(ResponseWriter& w, int status, std::string_view body) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // nosniff stops browsers from guessing another type for the plain-text body.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body);
}
}  // namespace

const Router::Route* Router::match(const Request& r, std::vector<std::string>* segsOut,
                                   std::vector<std::string>* allowOut) const {
  // The path is split before decoding, so an encoded "%2F" stays inside one segment instead of
  // starting a new one.
  auto raw = base::Split(r.raw_path, "/");
  std::vector<std::string> segs;
  segs.reserve(raw.size());
  for (const auto& s : raw) {
    std::string d;
    // A bad escape matches nothing, which Serve answers with 404 since allow is empty.
    if (!PercentDecode(s, &d)) return nullptr;
    segs.push_back(std::move(d));
  }
  // HEAD is answered by the GET route (the server sends no body for it).
  std::string_view method = r.method == "HEAD" ? std::string_view("GET") : std::string_view(r.method);
  // The most specific match wins: a literal beats a parameter at the first place they differ.
  const Route* best = nullptr;
  std::vector<std::string> allow;
  for (const auto& rt : routes_) {
    if (rt.segs.size() != segs.size()) continue;
    bool ok = true;
    // Literal segments must be equal after decoding; a parameter takes any non-empty segment.
    for (size_t i = 0; i < segs.size() && ok; ++i) ok = rt.literal[i] ? rt.segs[i] == segs[i] : !segs[i].empty();
    if (!ok) continue;
    if (rt.method != method) {
      // Routes that match the path under another method are collected, once each, for the Allow
      // header.
      if (std::find(allow.begin(), allow.end(), rt.method) == allow.end()) allow.push_back(rt.method);
      continue;
    }
    // vector<bool> compares lexicographically, so a literal (true) beats a parameter (false) at
    // the first place they differ. So for the path "/a/new", the route "/a/new" wins over
    // "/a/{id}". On a tie, the route registered first stays.
    if (!best || rt.literal > best->literal) best = &rt;
  }
  if (segsOut) *segsOut = std::move(segs);
  if (allowOut) *allowOut = std::move(allow);
  return best;
}

size_t Router::BodyLimit(const Request& r) const {
  const Route* rt = match(r, nullptr, nullptr);
  // 0 when no route matches the request.
  return rt ? rt->body_limit : 0;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  std::vector<std::string> segs, allow;
  const Route* best = match(r, &segs, &allow);
  if (!best) {
    // A path with no route at all gives 404. A path known only under other methods gives 405 with
    // a sorted Allow list.
    if (allow.empty()) return plainText(w, 404, "404 page not found\n");
    std::sort(allow.begin(), allow.end());
    w.Header().Set("Allow", base::JoinStrings(allow, ", "));
    return plainText(w, 405, "Method Not Allowed\n");
  }
  for (size_t i = 0; i < segs.size(); ++i)
    if (isWild(best->segs[i])) r.params[best->segs[i].substr(1, best->segs[i].size() - 2)] = segs[i];
  best->h(w, r);
}

httpx::Handler Router::Handler() const {
  // The handler keeps a pointer to this router, so the router must outlive it.
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace pelmora::httpx
