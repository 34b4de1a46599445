#include "base/httpclient.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace pelmora::base {

const Error ErrHttpTimeout = NewError("http timeout");
const Error ErrHttpHeaderTimeout = WrapText(ErrHttpTimeout, "timeout awaiting response headers");
const Error ErrHttpIdleTimeout = WrapText(ErrHttpTimeout, "no response data within the idle timeout");
static const Error kTotalTimeout = WrapText(ErrHttpTimeout, "request timeout");

void HttpHeaders::Add(std::string name, std::string value) { list_.emplace_back(std::move(name), std::move(value)); }

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : list_)
    if (EqualFoldASCII(k, name)) return v;
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  for (const auto& kv : list_)
    if (EqualFoldASCII(kv.first, name)) return true;
  return false;
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : list_)
    if (EqualFoldASCII(k, name)) out.push_back(v);
  return out;
}

namespace {

// libcurl is opened on first use rather than linked: its Debian build maps
// about 30 further libraries (TLS, Kerberos, LDAP, SSH, RTMP), whose loading
// and initialisers were most of the program's start-up time, and many runs
// never make a request.
#define PELMORA_CURL_FUNCTIONS(X)                                                                          \
  X(global_init) X(easy_init) X(easy_setopt) X(easy_cleanup) X(easy_strerror) X(free) X(multi_add_handle) \
  X(multi_cleanup) X(multi_info_read) X(multi_init) X(multi_perform) X(multi_poll) X(multi_remove_handle) \
  X(multi_strerror) X(multi_wakeup) X(slist_append) X(slist_free_all) X(url) X(url_cleanup) X(url_get) X(url_set)

struct Curl {
#define PELMORA_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  PELMORA_CURL_FUNCTIONS(PELMORA_CURL_MEMBER)
#undef PELMORA_CURL_MEMBER
  std::string err;  // why it could not be opened; empty when it was
};

const Curl& curl() {
  static const Curl c = [] {
    Curl c;
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      c.err = why ? why : "cannot open libcurl.so.4";
      return c;
    }
#define PELMORA_CURL_LOAD(name)                                                         \
  c.name = reinterpret_cast<decltype(c.name)>(::dlsym(lib, "curl_" #name));            \
  if (!c.name) {                                                                        \
    c.err = "libcurl.so.4 has no curl_" #name;                                          \
    return c;                                                                           \
  }
    PELMORA_CURL_FUNCTIONS(PELMORA_CURL_LOAD)
#undef PELMORA_CURL_LOAD
    c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return c;
}

bool curlReady() { return curl().err.empty(); }

struct URLParts {
  bool ok = false;
  std::string scheme, host;
};

URLParts parseURL(const std::string& url) {
  URLParts p;
  if (!curlReady()) return p;
  CURLU* h = curl().url();
  if (!h) return p;
  if (curl().url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl().url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl().url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      p.ok = true;
      p.scheme = ToLowerASCII(scheme);
      p.host = ToLowerASCII(host);
    }
    curl().free(scheme);
    curl().free(host);
  }
  curl().url_cleanup(h);
  return p;
}

bool loopbackHost(std::string host) {
  if (host == "localhost" || host == "localhost.") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

// The URL without user information, query or fragment, for error texts.
std::string safeURL(const std::string& url) {
  if (!curlReady()) return "(invalid URL)";
  CURLU* h = curl().url();
  std::string out;
  if (h && curl().url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    curl().url_set(h, CURLUPART_USER, nullptr, 0);
    curl().url_set(h, CURLUPART_PASSWORD, nullptr, 0);
    curl().url_set(h, CURLUPART_QUERY, nullptr, 0);
    curl().url_set(h, CURLUPART_FRAGMENT, nullptr, 0);
    char* s = nullptr;
    if (curl().url_get(h, CURLUPART_URL, &s, 0) == CURLUE_OK) out = s;
    curl().free(s);
  }
  if (h) curl().url_cleanup(h);
  return out.empty() ? "(invalid URL)" : out;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Per-transfer state seen by libcurl's callbacks.
struct Transfer {
  const Ctx* ctx = nullptr;
  const HeadFn* on_head = nullptr;
  const BodyFn* on_body = nullptr;
  HttpResponse resp;
  bool head_done = false;
  bool idle_per_line = false;
  Error abort_err;
  std::chrono::steady_clock::time_point last_data;
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_data = std::chrono::steady_clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (StartsWith(line, "HTTP/")) {
    t->resp.headers.Clear();
    t->resp.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
      t->resp.status = code;
    }
    return len;
  }
  if (line.empty()) {
    if (t->resp.status >= 200 && !t->head_done) {
      t->head_done = true;
      if (t->on_head && *t->on_head) {
        if (Error e = (*t->on_head)(t->resp)) {
          t->abort_err = e;
          return 0;
        }
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->resp.headers.Add(std::string(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
  return len;
}

size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->idle_per_line || std::memchr(data, '\n', len)) t->last_data = std::chrono::steady_clock::now();
  if (t->abort_err || (*t->ctx)->IsDone()) return 0;
  if (t->on_body && *t->on_body) {
    if (Error e = (*t->on_body)(std::string_view(data, len))) {
      t->abort_err = e;
      return 0;
    }
  } else {
    t->resp.body.append(data, len);
  }
  return len;
}

// Wakes a transfer loop from the context's Done signal; detached before the
// multi handle goes back to the pool.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

}  // namespace

// Idle multi handles, each with its own connection cache, reused between
// requests. A handle idle for the connection age limit is closed with its
// connections by a reaper thread that runs only while handles are idle.
struct HttpClient::Shared {
  using clock = std::chrono::steady_clock;
  struct Idle {
    CURLM* multi;
    clock::time_point since;
  };
  explicit Shared(std::chrono::seconds maxAge) : max_age(maxAge) {}
  std::chrono::seconds max_age;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Idle> idle;  // most recently released last
  bool stopping = false, reaping = false;
  std::thread reaper;

  ~Shared() {
    {
      std::lock_guard g(mu);
      stopping = true;
    }
    cv.notify_all();
    if (reaper.joinable()) reaper.join();
    for (auto& i : idle) curl().multi_cleanup(i.multi);
  }
  CURLM* Acquire() {
    {
      std::lock_guard g(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back().multi;
        idle.pop_back();
        return m;
      }
    }
    return curl().multi_init();
  }
  void Release(CURLM* m) {
    std::unique_lock g(mu);
    if (idle.size() >= 8 || stopping) {
      g.unlock();
      curl().multi_cleanup(m);
      return;
    }
    idle.push_back({m, clock::now()});
    if (max_age.count() > 0 && !reaping) {
      reaping = true;
      if (reaper.joinable()) reaper.join();  // a reaper that found nothing left has ended
      reaper = std::thread([this] { reap(); });
    }
  }
  void reap() {
    std::unique_lock g(mu);
    while (!stopping && !idle.empty()) {
      auto due = idle.front().since + max_age;
      if (clock::now() < due) {
        cv.wait_until(g, due);
        continue;
      }
      std::vector<CURLM*> old;
      auto now = clock::now();
      while (!idle.empty() && idle.front().since + max_age <= now) {
        old.push_back(idle.front().multi);
        idle.erase(idle.begin());
      }
      g.unlock();
      for (CURLM* m : old) curl().multi_cleanup(m);
      g.lock();
    }
    reaping = false;
  }
};

HttpClient::HttpClient(HttpOptions opts) : opts_(opts), shared_(std::make_unique<Shared>(opts.max_connection_age)) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const Ctx& ctx, const HttpRequest& req) { return Do(ctx, req, nullptr, nullptr); }

Result<HttpResponse> HttpClient::Do(const Ctx& ctx, const HttpRequest& req, const HeadFn& onHead,
                                    const BodyFn& onBody) {
  using clock = std::chrono::steady_clock;
  if (ctx->IsDone()) return ctx->Err();
  const std::string where = "http: " + req.method + " " + safeURL(req.url);
  for (const auto& [k, v] : req.headers.All())
    if (k.empty() || hasLineBreak(k) || hasLineBreak(v) || k.find(':') != std::string::npos)
      return NewError(where + ": invalid header");
  if (hasLineBreak(req.method) || req.method.empty()) return NewError(where + ": invalid method");

  if (!curlReady()) return NewError(where + ": " + curl().err);
  CURL* e = curl().easy_init();
  if (!e) return NewError(where + ": cannot start a transfer");
  Transfer t;
  t.ctx = &ctx;
  t.on_head = &onHead;
  t.on_body = &onBody;
  t.idle_per_line = opts_.idle_per_line;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers.All())
    headers = curl().slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  if (!req.headers.Has("Expect")) headers = curl().slist_append(headers, "Expect:");
  if (!req.headers.Has("Content-Type")) headers = curl().slist_append(headers, "Content-Type:");

  curl().easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, onBodyData);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl().easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts_.max_connection_age.count()));
  if (opts_.connect_timeout.count() > 0)
    curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  if (IsLoopbackURL(req.url)) curl().easy_setopt(e, CURLOPT_PROXY, "");

  if (req.method == "GET" && req.body.empty()) {
    curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty() || req.method == "PUT" || req.method == "PATCH") {
      curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl().easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  CURLM* m = shared_->Acquire();
  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  curl().multi_add_handle(m, e);
  uint64_t reg = ctx->Done()->OnFire([waker] {
    std::lock_guard g(waker->mu);
    if (waker->multi) curl().multi_wakeup(waker->multi);
  });

  const auto start = clock::now();
  t.last_data = start;
  Error err;
  bool done = false;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl().multi_perform(m, &running);
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(m, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        done = true;
        rc = msg->data.result;
      }
    if (done) break;
    if (mc != CURLM_OK) {
      err = NewError(where + ": " + curl().multi_strerror(mc));
      break;
    }
    if (t.abort_err) break;
    if (ctx->IsDone()) break;
    auto now = clock::now();
    auto wait = std::chrono::milliseconds(1000);
    auto limit = [&](clock::time_point from, std::chrono::milliseconds d, const Error& timeoutErr) {
      if (d.count() <= 0 || err) return;
      if (from + d <= now) {
        err = WrapText(timeoutErr, where + ": " + timeoutErr->text);
        return;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(from + d - now) + std::chrono::milliseconds(1);
      wait = std::min(wait, left);
    };
    if (!t.head_done) limit(start, opts_.header_timeout, ErrHttpHeaderTimeout);
    else limit(t.last_data, opts_.idle_timeout, ErrHttpIdleTimeout);
    limit(start, opts_.total_timeout, kTotalTimeout);
    if (err) break;
    curl().multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  ctx->Done()->Remove(reg);
  {
    std::lock_guard g(waker->mu);
    waker->multi = nullptr;
  }
  curl().multi_remove_handle(m, e);
  curl().easy_cleanup(e);
  curl().slist_free_all(headers);
  shared_->Release(m);

  if (ctx->IsDone()) return ctx->Err();
  if (t.abort_err) return t.abort_err;
  if (err) return err;
  if (rc != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl().easy_strerror(rc));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
    return NewError(where + ": " + detail);
  }
  return std::move(t.resp);
}

bool IsLoopbackURL(const std::string& url) {
  URLParts p = parseURL(url);
  return p.ok && loopbackHost(p.host);
}

Error RequireSecureURL(const std::string& url) {
  URLParts p = parseURL(url);
  if (!p.ok || p.host.empty() || (p.scheme != "http" && p.scheme != "https")) return NewError("invalid URL");
  if (p.scheme == "https" || loopbackHost(p.host)) return nullptr;
  return NewError("must be https unless its host is loopback");
}

}  // namespace pelmora::base
