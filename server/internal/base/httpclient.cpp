#include "base/httpclient.h"

#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/env.h"
#include "base/text.h"

namespace pelmora::base {

const Error ErrHttpTimeout = NewError("http timeout");
const Error ErrHttpHeaderTimeout = WrapText(ErrHttpTimeout, "timeout awaiting response headers");
const Error ErrHttpIdleTimeout = WrapText(ErrHttpTimeout, "no response data within the idle timeout");
static const Error kTotalTimeout = WrapText(ErrHttpTimeout, "request timeout");
static const Error kConnectTimeout = WrapText(ErrHttpTimeout, "connection timeout");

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

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

constexpr uint32_t kHeaderLimit = 300 * 1024;  // all response header lines together
constexpr size_t kPiece = 64 * 1024;           // body bytes handed on at most per piece
constexpr size_t kMaxIdle = 8;                 // kept-alive connections per client

// An absolute http(s) URL taken apart. The host is in lower case, an IPv6
// address in its brackets; the target is the path (at least "/") with the
// query, without the fragment.
struct URLParts {
  bool ok = false;
  std::string scheme, user, host, port, target;

  std::string Name() const { return host.size() > 1 && host[0] == '[' ? host.substr(1, host.size() - 2) : host; }
  std::string Port() const { return !port.empty() ? port : defaultPort(); }
  // The Host header value: the port only when it is not the scheme's own.
  std::string Authority() const { return port.empty() || port == defaultPort() ? host : host + ":" + port; }
  std::string defaultPort() const { return scheme == "https" ? "443" : "80"; }
  std::string Path() const { return target.substr(0, target.find('?')); }
};

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

URLParts parseURL(std::string_view url) {
  URLParts p;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return p;
  for (size_t i = 1; i < colon; ++i)
    if (!isAlpha(url[i]) && !isDigit(url[i]) && url[i] != '+' && url[i] != '-' && url[i] != '.') return p;
  if (url.substr(colon, 3) != "://") return p;
  for (char ch : url)
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return p;
  std::string_view rest = url.substr(colon + 3);
  size_t authEnd = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) {
    p.user = std::string(auth.substr(0, at));
    auth = auth.substr(at + 1);
  }
  std::string_view host, port;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return p;
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return p;
      port = after.substr(1);
    }
    std::string inner(host.substr(1, host.size() - 2));
    if (size_t pct = inner.find('%'); pct != std::string::npos) inner.resize(pct);
    in6_addr a6{};
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return p;
  } else {
    size_t c = auth.find(':');
    host = auth.substr(0, c);
    if (c != std::string_view::npos) port = auth.substr(c + 1);
    for (char ch : host)
      if (!isAlpha(ch) && !isDigit(ch) && ch != '-' && ch != '.' && ch != '_' && ch != '~' &&
          static_cast<unsigned char>(ch) < 0x80)
        return p;
  }
  if (port.size() > 5) return p;
  for (char ch : port)
    if (!isDigit(ch)) return p;
  if (!port.empty() && std::stoi(std::string(port)) > 65535) return p;
  p.scheme = ToLowerASCII(std::string(url.substr(0, colon)));
  p.host = ToLowerASCII(std::string(host));
  p.port = std::string(port);
  std::string_view target = tail.substr(0, tail.find('#'));
  p.target = target.empty() || target[0] == '?' ? "/" + std::string(target) : std::string(target);
  p.ok = true;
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
std::string safeURL(const URLParts& u) {
  if (!u.ok) return "(invalid URL)";
  return u.scheme + "://" + u.host + (u.port.empty() ? "" : ":" + u.port) + u.Path();
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string percentDecode(std::string_view s) {
  auto hex = [](char c) {
    if (isDigit(c)) return c - '0';
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The proxy address of the settings for the scheme, or "".
const std::string& proxyFor(const ProxySettings& p, const std::string& scheme) {
  const std::string& own = scheme == "https" ? p.https : p.http;
  return own.empty() ? p.all : own;
}

// True when the no-proxy list names the host: "*", the host itself, or a
// domain it lies in (with or without a leading dot).
bool bypass(const ProxySettings& p, const std::string& host) {
  const std::string& list = p.none;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find_first_of(", \t", pos);
    if (end == std::string::npos) end = list.size();
    std::string e = ToLowerASCII(list.substr(pos, end - pos));
    pos = end + 1;
    if (e.empty()) continue;
    if (e == "*") return true;
    if (e.front() == '.') e.erase(0, 1);
    if (e.size() > 1 && e.front() == '[' && e.back() == ']') e = e.substr(1, e.size() - 2);
    if (host == e) return true;
    if (host.size() > e.size() && host.compare(host.size() - e.size(), e.size(), e) == 0 &&
        host[host.size() - e.size() - 1] == '.')
      return true;
  }
  return false;
}

// Where the connection of a request goes: straight to the host, or to a
// proxy of the client's settings.
struct Route {
  bool proxied = false;
  std::string host, port;
  std::string auth;  // the Proxy-Authorization value, or ""
  std::string key;   // connections with equal keys are interchangeable
};

Result<Route> routeFor(const URLParts& u, const ProxySettings& proxies) {
  Route r;
  r.host = u.Name();
  r.port = u.Port();
  r.key = u.scheme + "://" + u.Authority();
  if (loopbackHost(u.host)) return r;
  std::string proxy = proxyFor(proxies, u.scheme);
  if (proxy.empty() || bypass(proxies, u.Name())) return r;
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  URLParts pp = parseURL(proxy);
  if (!pp.ok || pp.host.empty()) return NewError("invalid proxy address");
  if (pp.scheme != "http") return NewError("unsupported proxy scheme \"" + pp.scheme + "\"");
  r.proxied = true;
  r.host = pp.Name();
  r.port = pp.port.empty() ? "1080" : pp.port;
  if (!pp.user.empty()) r.auth = "Basic " + Base64(percentDecode(pp.user));
  r.key = (u.scheme == "https" ? "tunnel " : "proxy ") + r.host + ":" + r.port + " " + r.auth + " " + r.key;
  return r;
}

// The TLS settings of a connection: the system's trust store (SSL_CERT_FILE
// and SSL_CERT_DIR are honoured), peer verification on, at least TLS 1.2. A
// peer that closes without the TLS close message ends the stream as a plain
// close would: a body with its own length or chunks still notices a cut.
Result<std::shared_ptr<ssl::context>> tlsContext() {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  c->set_default_verify_paths(ec);
  if (ec) return NewError("cannot load the trust store: " + ec.message());
  c->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return NewError("cannot turn on verification: " + ec.message());
  SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_options(c->native_handle(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return c;
}

// Checks the peer's certificate against the host: an address literal
// against the certificate's IP entries, a name against its DNS names (also
// sent as SNI).
bool expectHost(SSL* s, const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) == 1;
  SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(s, host.c_str()) == 1 && SSL_set_tlsext_host_name(s, host.c_str()) == 1;
}

std::string tlsFailure(SSL* s, const error_code& ec) {
  long v = SSL_get_verify_result(s);
  if (v != X509_V_OK) return std::string("certificate refused: ") + X509_verify_cert_error_string(v);
  return ec.message();
}

// One connection with its own I/O loop, run by the thread of the request
// that holds it.
struct Conn {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  tcp::socket sock{ioc};
  std::shared_ptr<ssl::context> tls_ctx;
  std::optional<ssl::stream<tcp::socket&>> tls;
  // Room for a whole piece: each read takes what has arrived up to its
  // capacity (an empty buffer reads 512 bytes at a time).
  beast::flat_buffer buf = [] {
    beast::flat_buffer b;
    b.reserve(kPiece);
    return b;
  }();
  std::string key;
  clock::time_point idle_since;

  template <class F>
  void With(F&& f) {
    if (tls)
      f(*tls);
    else
      f(sock);
  }
  void Close() {
    error_code ec;
    sock.close(ec);
  }
  // A kept-alive connection the peer has closed (or that has unread bytes)
  // is not used again.
  bool Quiet() {
    if (!sock.is_open()) return false;
    pollfd p{sock.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// Wakes the I/O loop of a request from other threads (a cancelled context,
// a finished name lookup); detached before the request ends.
struct Waker {
  std::mutex mu;
  asio::io_context* ioc = nullptr;
  void Wake() {
    std::lock_guard g(mu);
    if (ioc) asio::post(*ioc, [] {});
  }
  void Set(asio::io_context* c) {
    std::lock_guard g(mu);
    ioc = c;
  }
};

// A name lookup on a thread of its own, so that a cancelled request need not
// wait for it.
struct Lookup {
  std::mutex mu;
  bool done = false;
  std::vector<tcp::endpoint> found;
  std::string err;
};

std::shared_ptr<Lookup> startLookup(const std::string& host, const std::string& port, std::shared_ptr<Waker> w) {
  auto lk = std::make_shared<Lookup>();
  std::thread([lk, host, port, w = std::move(w)] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::vector<tcp::endpoint> found;
    for (addrinfo* a = rc == 0 ? res : nullptr; a; a = a->ai_next) {
      if (a->ai_addrlen > sizeof(sockaddr_in6)) continue;
      tcp::endpoint ep;
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      found.push_back(ep);
    }
    if (res) ::freeaddrinfo(res);
    {
      std::lock_guard g(lk->mu);
      lk->found = std::move(found);
      if (rc != 0)
        lk->err = ::gai_strerror(rc);
      else if (lk->found.empty())
        lk->err = "no address";
      lk->done = true;
    }
    w->Wake();
  }).detach();
  return lk;
}

}  // namespace

// Idle kept-alive connections, reused between requests to the same place. A
// connection idle for the age limit is closed by a reaper thread that runs
// only while connections are idle.
struct HttpClient::Shared {
  explicit Shared(std::chrono::seconds maxAge) : max_age(maxAge) {}
  std::chrono::seconds max_age;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;  // most recently released last
  bool stopping = false, reaping = false;
  std::thread reaper;
  // The TLS settings, made again when the trust store settings change.
  std::string tls_for;
  std::shared_ptr<ssl::context> tls;

  ~Shared() {
    {
      std::lock_guard g(mu);
      stopping = true;
    }
    cv.notify_all();
    if (reaper.joinable()) reaper.join();
  }
  std::unique_ptr<Conn> Take(const std::string& key) {
    std::vector<std::unique_ptr<Conn>> dead;
    std::unique_ptr<Conn> got;
    {
      std::lock_guard g(mu);
      for (size_t i = idle.size(); i-- > 0 && !got;) {
        if (idle[i]->key != key) continue;
        std::unique_ptr<Conn> c = std::move(idle[i]);
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        if (c->Quiet())
          got = std::move(c);
        else
          dead.push_back(std::move(c));
      }
    }
    return got;
  }
  void Put(std::unique_ptr<Conn> c) {
    std::unique_ptr<Conn> old;
    std::unique_lock g(mu);
    if (stopping) return;
    if (idle.size() >= kMaxIdle) {
      old = std::move(idle.front());
      idle.erase(idle.begin());
    }
    c->idle_since = clock::now();
    idle.push_back(std::move(c));
    if (max_age.count() > 0 && !reaping) {
      reaping = true;
      if (reaper.joinable()) reaper.join();  // a reaper that found nothing left has ended
      reaper = std::thread([this] {
        pthread_setname_np(pthread_self(), "http-reaper");
        reap();
      });
    }
  }
  Result<std::shared_ptr<ssl::context>> TLS() {
    std::string want = EnvValue("SSL_CERT_FILE") + '\n' + EnvValue("SSL_CERT_DIR");
    std::lock_guard g(mu);
    if (!tls || tls_for != want) {
      auto c = tlsContext();
      if (!c.ok()) return c.err;
      tls = c.value;
      tls_for = want;
    }
    return tls;
  }
  void reap() {
    std::unique_lock g(mu);
    while (!stopping && !idle.empty()) {
      auto due = idle.front()->idle_since + max_age;
      if (clock::now() < due) {
        cv.wait_until(g, due);
        continue;
      }
      std::vector<std::unique_ptr<Conn>> old;
      auto now = clock::now();
      while (!idle.empty() && idle.front()->idle_since + max_age <= now) {
        old.push_back(std::move(idle.front()));
        idle.erase(idle.begin());
      }
      g.unlock();
      old.clear();
      g.lock();
    }
    reaping = false;
  }
};

namespace {

// The end of a phase that finds out whether a kept-alive connection had gone
// stale: then the request is sent again on a new connection.
struct Outcome {
  Error err;
  bool stale = false;
};

// The failure of an operation on a kept-alive connection before any byte of
// the answer came: the peer closed it meanwhile.
bool staleConnection(const error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

// Null when the request can be sent as given; else the error.
Error checkRequest(const HttpRequest& req, const URLParts& u, const std::string& where) {
  for (const auto& [k, v] : req.headers.All())
    if (k.empty() || hasLineBreak(k) || hasLineBreak(v) || k.find(':') != std::string::npos)
      return NewError(where + ": invalid header");
  if (hasLineBreak(req.method) || req.method.empty() || req.method.find(' ') != std::string::npos)
    return NewError(where + ": invalid method");
  if (!u.ok || u.host.empty()) return NewError(where + ": invalid URL");
  if (u.scheme != "http" && u.scheme != "https") return NewError(where + ": unsupported scheme \"" + u.scheme + "\"");
  return nullptr;
}

// True when the request carries a body (and so its length).
bool sendsBody(const HttpRequest& req) {
  return !(req.method == "GET" && req.body.empty()) && req.method != "HEAD" &&
         (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || !req.body.empty());
}

// The request head, as a client with no defaults of its own beyond Host and
// Accept sends it; the caller's headers exactly as given.
std::string requestHead(const HttpRequest& req, const URLParts& u, const Route& r, bool sendBody) {
  const bool https = u.scheme == "https";
  std::string wire = req.method + " ";
  wire += r.proxied && !https ? u.scheme + "://" + u.Authority() + u.target : u.target;
  wire += " HTTP/1.1\r\n";
  if (!req.headers.Has("Host")) wire += "Host: " + u.Authority() + "\r\n";
  if (r.proxied && !https && !r.auth.empty()) wire += "Proxy-Authorization: " + r.auth + "\r\n";
  if (!req.headers.Has("Accept")) wire += "Accept: */*\r\n";
  for (const auto& [k, v] : req.headers.All()) wire += k + (v.empty() ? ":\r\n" : ": " + v + "\r\n");
  if (sendBody && !req.headers.Has("Content-Length"))
    wire += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  wire += "\r\n";
  return wire;
}

using ResponseParser = http::response_parser<http::buffer_body>;

// One request on one connection at a time: the limits, the I/O loop run
// until an operation is done, the context ends or a limit passes, and one
// function per phase of the exchange. A cancelled context wakes the loop for
// as long as the exchange lives.
class Exchange {
 public:
  Exchange(const Ctx& ctx, const HttpOptions& opts, const std::string& where)
      : ctx_(ctx), opts_(opts), where_(where), start_(clock::now()), last_data_(start_) {
    reg_ = ctx_->Done()->OnFire([w = waker_] { w->Wake(); });
  }
  ~Exchange() {
    ctx_->Done()->Remove(reg_);
    waker_->Set(nullptr);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Runs the phases on conn until Detach; a new connection counts as
  // connecting until Connected.
  void Attach(Conn& conn, bool reused) {
    conn_ = &conn;
    connecting_ = !reused;
    waker_->Set(&conn.ioc);
  }
  // Called before the connection goes, whichever way.
  void Detach() { waker_->Set(nullptr); }
  void Connected() { connecting_ = false; }

  // The addresses of the route's host: an address literal (or localhost)
  // directly, a name by a lookup.
  Result<std::vector<tcp::endpoint>> Resolve(const Route& r) {
    std::vector<tcp::endpoint> eps;
    error_code aec;
    auto addr = asio::ip::make_address(r.host, aec);
    auto port = static_cast<unsigned short>(std::stoi(r.port));
    if (!aec) {
      eps.emplace_back(addr, port);
      return eps;
    }
    if (r.host == "localhost" || r.host == "localhost.") {
      eps.emplace_back(asio::ip::address_v4::loopback(), port);
      eps.emplace_back(asio::ip::address_v6::loopback(), port);
      return eps;
    }
    auto lk = startLookup(r.host, r.port, waker_);
    if (Error e = await(
            [&] {
              std::lock_guard g(lk->mu);
              return lk->done;
            },
            false))
      return e;
    if (!lk->err.empty()) return NewError(where_ + ": cannot resolve " + r.host + ": " + lk->err);
    return lk->found;
  }

  Error Connect(const std::vector<tcp::endpoint>& eps) {
    if (Error e = step([&](auto done) { asio::async_connect(conn_->sock, eps, done); })) return e;
    if (ec_) return NewError(where_ + ": cannot connect: " + ec_.message());
    conn_->sock.set_option(tcp::no_delay(true), ec_);
    return nullptr;
  }

  // A tunnel through the proxy to the URL's host.
  Error Tunnel(const URLParts& u, const Route& r) {
    std::string hp = u.host + ":" + u.Port();
    std::string connect = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
    if (!r.auth.empty()) connect += "Proxy-Authorization: " + r.auth + "\r\n";
    connect += "\r\n";
    if (Error e = step([&](auto done) { asio::async_write(conn_->sock, asio::buffer(connect), done); })) return e;
    if (ec_) return NewError(where_ + ": proxy: " + ec_.message());
    http::response_parser<http::empty_body> pp;
    pp.skip(true);
    if (Error e = step([&](auto done) { http::async_read_header(conn_->sock, conn_->buf, pp, done); })) return e;
    if (ec_) return NewError(where_ + ": proxy: " + ec_.message());
    if (pp.get().result_int() / 100 != 2)
      return NewError(where_ + ": proxy refused the tunnel: status " + std::to_string(pp.get().result_int()));
    conn_->buf.clear();
    return nullptr;
  }

  // The TLS handshake with the peer, verified against host.
  Error Handshake(std::shared_ptr<ssl::context> tls, const std::string& host) {
    conn_->tls_ctx = std::move(tls);
    conn_->tls.emplace(conn_->sock, *conn_->tls_ctx);
    SSL* s = conn_->tls->native_handle();
    if (!expectHost(s, host)) return NewError(where_ + ": cannot set the expected host name");
    if (Error e = step([&](auto done) { conn_->tls->async_handshake(ssl::stream_base::client, done); })) return e;
    if (ec_) return NewError(where_ + ": TLS handshake failed: " + tlsFailure(s, ec_));
    return nullptr;
  }

  // Sends the request head and body.
  Outcome Write(const std::string& head, std::string_view body, bool reused) {
    std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
    if (Error e = step([&](auto done) { conn_->With([&](auto& s) { asio::async_write(s, out, done); }); })) return {e};
    if (ec_ && reused && staleConnection(ec_)) return {nullptr, true};
    if (ec_) return {NewError(where_ + ": send: " + ec_.message())};
    return {};
  }

  // The status and headers into resp; interim answers (1xx) are passed over.
  Outcome ReadHead(std::optional<ResponseParser>& p, bool head, bool reused, HttpResponse& resp) {
    for (;;) {
      p.emplace();
      p->header_limit(kHeaderLimit);
      // No limit, given as the largest one: Boost 1.74 takes any length as
      // over an empty limit.
      p->body_limit(std::numeric_limits<std::uint64_t>::max());
      if (head) p->skip(true);
      if (Error e =
              step([&](auto done) { conn_->With([&](auto& s) { http::async_read_header(s, conn_->buf, *p, done); }); }))
        return {e};
      if (ec_) break;
      int st = p->get().result_int();
      if (st >= 200 || st == 101) break;
    }
    if (ec_ && reused && !p->got_some() && conn_->buf.size() == 0 && staleConnection(ec_)) return {nullptr, true};
    if (ec_) return {NewError(where_ + ": " + ec_.message())};
    resp.status = p->get().result_int();
    for (const auto& f : p->get()) resp.headers.Add(std::string(f.name_string()), std::string(f.value()));
    head_done_ = true;
    last_data_ = clock::now();
    return {};
  }

  // The body, piece by piece as it comes: to onBody, or into resp without one.
  Error ReadBody(ResponseParser& p, const BodyFn& onBody, HttpResponse& resp) {
    std::string piece;
    while (!p.is_done()) {
      piece.resize(kPiece);
      p.get().body().data = piece.data();
      p.get().body().size = piece.size();
      if (Error e =
              step([&](auto done) { conn_->With([&](auto& s) { http::async_read_some(s, conn_->buf, p, done); }); }))
        return e;
      if (ec_ == http::error::need_buffer) ec_ = {};
      size_t got = piece.size() - p.get().body().size;
      if (got > 0) {
        std::string_view data(piece.data(), got);
        if (!opts_.idle_per_line || data.find('\n') != std::string_view::npos) last_data_ = clock::now();
        if (ctx_->IsDone()) return ctx_->Err();
        if (onBody) {
          if (Error e = onBody(data)) return e;
        } else {
          resp.body.append(data);
        }
      }
      if (ec_) return NewError(where_ + ": " + ec_.message());
    }
    return nullptr;
  }

 private:
  // The limit that passes first, with its error (null when none applies).
  std::pair<clock::time_point, Error> nextLimit() const {
    auto best = clock::time_point::max();
    Error which;
    auto consider = [&](clock::time_point from, std::chrono::milliseconds d, const Error& e) {
      if (d.count() <= 0 || from + d >= best) return;
      best = from + d;
      which = e;
    };
    if (connecting_) consider(start_, opts_.connect_timeout, kConnectTimeout);
    if (!head_done_)
      consider(start_, opts_.header_timeout, ErrHttpHeaderTimeout);
    else
      consider(last_data_, opts_.idle_timeout, ErrHttpIdleTimeout);
    consider(start_, opts_.total_timeout, kTotalTimeout);
    return {best, which};
  }

  // Runs the connection's loop until done() holds. When the context ends or
  // a limit passes first, the connection is closed and, for an operation on
  // it (onSocket), the loop runs on until that operation has been called
  // back; the error is returned.
  template <class Done>
  Error await(Done&& done, bool onSocket = true) {
    while (!done()) {
      Error stop;
      if (ctx_->IsDone()) {
        stop = ctx_->Err();
      } else {
        auto [when, limit] = nextLimit();
        auto now = clock::now();
        if (limit && now >= when) {
          stop = WrapText(limit, where_ + ": " + limit->text);
        } else {
          conn_->ioc.run_one_until(std::min(when, now + std::chrono::seconds(1)));
          continue;
        }
      }
      conn_->Close();
      if (onSocket)
        while (!done()) conn_->ioc.run_one();
      return stop;
    }
    return nullptr;
  }

  // Starts one operation on the connection with begin(handler) and awaits
  // its handler; the operation's own result is then in ec_.
  template <class Begin>
  Error step(Begin&& begin) {
    finished_ = false;
    ec_ = {};
    begin([this](const error_code& e, auto&&...) {
      ec_ = e;
      finished_ = true;
    });
    return await([this] { return finished_; });
  }

  const Ctx& ctx_;
  const HttpOptions& opts_;
  const std::string& where_;
  const clock::time_point start_;
  const std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  uint64_t reg_ = 0;
  Conn* conn_ = nullptr;
  bool connecting_ = true, head_done_ = false, finished_ = false;
  clock::time_point last_data_;
  error_code ec_;
};

}  // namespace

namespace {
std::mutex processProxyMu;
ProxySettings processProxy;  // guarded by processProxyMu
}  // namespace

void SetProxySettings(ProxySettings p) {
  std::lock_guard g(processProxyMu);
  processProxy = std::move(p);
}

HttpClient::HttpClient(HttpOptions opts) : opts_(opts), shared_(std::make_unique<Shared>(opts.max_connection_age)) {
  if (!opts_.proxy) {
    std::lock_guard g(processProxyMu);
    opts_.proxy = processProxy;
  }
}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const Ctx& ctx, const HttpRequest& req) { return Do(ctx, req, nullptr, nullptr); }

Result<HttpResponse> HttpClient::Do(const Ctx& ctx, const HttpRequest& req, const HeadFn& onHead,
                                    const BodyFn& onBody) {
  if (ctx->IsDone()) return ctx->Err();
  const URLParts u = parseURL(req.url);
  const std::string where = "http: " + req.method + " " + safeURL(u);
  if (Error e = checkRequest(req, u, where)) return e;
  auto route = routeFor(u, *opts_.proxy);
  if (!route.ok()) return NewError(where + ": " + Text(route.err));
  const Route& r = route.value;
  const bool https = u.scheme == "https";
  const bool sendBody = sendsBody(req);
  const std::string wire = requestHead(req, u, r, sendBody);

  Exchange x(ctx, opts_, where);
  HttpResponse resp;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Conn> conn = attempt == 0 ? shared_->Take(r.key) : nullptr;
    const bool reused = conn != nullptr;
    if (!conn) {
      conn = std::make_unique<Conn>();
      conn->key = r.key;
    }
    x.Attach(*conn, reused);
    struct Detach {  // before the connection goes, whichever way
      Exchange& x;
      ~Detach() { x.Detach(); }
    } detach{x};

    if (!reused) {
      auto eps = x.Resolve(r);
      if (!eps.ok()) return eps.err;
      if (Error e = x.Connect(eps.value)) return e;
      if (r.proxied && https)
        if (Error e = x.Tunnel(u, r)) return e;
      if (https) {
        auto tls = shared_->TLS();
        if (!tls.ok()) return NewError(where + ": " + Text(tls.err));
        if (Error e = x.Handshake(tls.value, u.Name())) return e;
      }
    }
    x.Connected();

    // A kept-alive connection the peer had closed is replaced once.
    Outcome sent = x.Write(wire, sendBody ? std::string_view(req.body) : "", reused);
    if (sent.stale) continue;
    if (sent.err) return sent.err;
    std::optional<ResponseParser> p;
    Outcome head = x.ReadHead(p, req.method == "HEAD", reused, resp);
    if (head.stale) continue;
    if (head.err) return head.err;
    if (onHead)
      if (Error e = onHead(resp)) return e;
    if (Error e = x.ReadBody(*p, onBody, resp)) return e;

    if (p->keep_alive() && !p->need_eof() && conn->buf.size() == 0 && resp.status != 101) {
      x.Detach();
      shared_->Put(std::move(conn));
    }
    break;
  }
  if (ctx->IsDone()) return ctx->Err();
  return resp;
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
