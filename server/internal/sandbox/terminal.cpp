// The terminal proxy: the only translation unit of the sandbox module with
// Beast and Asio in it.
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <type_traits>

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"
#include "sandbox/client.h"
#include "sandbox/routes.h"

namespace pelmora::sandbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

void plain(httpx::ResponseWriter& w, int status, const std::string& text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

struct Target {
  std::string host, port, path;
  bool tls = false;
};

// Scheme and host of the service's base address, and its path; false when it
// is no http or https URL.
bool parseBase(const std::string& url, Target* t) {
  std::string rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
    t->port = "80";
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
    t->port = "443";
    t->tls = true;
  } else {
    return false;
  }
  auto slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  t->path = slash == std::string::npos ? "" : rest.substr(slash);
  while (!t->path.empty() && t->path.back() == '/') t->path.pop_back();
  if (hostport.empty() || hostport.find_first_of("@?#") != std::string::npos) return false;
  std::string host = hostport, port;
  if (hostport.find(':') != std::string::npos) {
    if (!httpx::SplitHostPort(hostport, &host, &port) || port.empty()) return false;
    t->port = port;
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  t->host = host;
  return true;
}

using PlainWS = websocket::stream<tcp::socket>;
using TlsWS = websocket::stream<beast::ssl_stream<tcp::socket>>;

// Two WebSockets joined: every message goes across unchanged (text stays
// text, binary stays binary), and a close on one side closes the other with
// the same code and reason. Everything runs on one io_context thread. The
// browser's side is plain (TLS, if any, ended in front of this server); the
// service's side is plain or TLS.
class Joint {
 public:
  virtual ~Joint() = default;
  virtual void Start() = 0;
  // Ends both connections at once (the server stops).
  virtual void Abort() = 0;
};

template <class Up>
class Pipe : public Joint, public std::enable_shared_from_this<Pipe<Up>> {
 public:
  Pipe(PlainWS down, Up up) : down_(std::move(down)), up_(std::move(up)) {}

  void Start() override {
    pump(down_, up_, down_buf_, up_closed_);
    pump(up_, down_, up_buf_, down_closed_);
  }

  void Abort() override {
    beast::error_code ec;
    beast::get_lowest_layer(down_).close(ec);
    beast::get_lowest_layer(up_).close(ec);
  }

 private:
  // Reads from `from` and writes to `to` until `from` ends.
  template <class From, class To>
  void pump(From& from, To& to, beast::flat_buffer& buf, bool& toClosed) {
    from.async_read(buf, [self = this->shared_from_this(), &from, &to, &buf, &toClosed](beast::error_code ec, size_t) {
      if (ec) return self->ended(from, to, toClosed, ec);
      to.text(from.got_text());
      to.async_write(buf.data(), [self, &from, &to, &buf, &toClosed](beast::error_code ec, size_t) {
        buf.consume(buf.size());
        if (ec) return self->Abort();
        self->pump(from, to, buf, toClosed);
      });
    });
  }

  // `from` ended: close `to` the same way, once.
  template <class From, class To>
  void ended(From& from, To& to, bool& toClosed, beast::error_code ec) {
    if (toClosed) return;
    toClosed = true;
    if (ec != websocket::error::closed) return Abort();
    websocket::close_reason why = from.reason();
    to.async_close(why, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) self->Abort();
    });
  }

  PlainWS down_;
  Up up_;
  beast::flat_buffer down_buf_, up_buf_;
  bool down_closed_ = false, up_closed_ = false;
};

// The TLS settings for one connection to the service: the system's trust
// store (SSL_CERT_FILE and SSL_CERT_DIR are honoured, read at each
// connection), peer verification on, at least TLS 1.2.
Result<std::shared_ptr<ssl::context>> clientContext() {
  auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  c->set_default_verify_paths(ec);
  if (ec) return base::NewError("cannot load the trust store: " + ec.message());
  c->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return base::NewError("cannot turn on verification: " + ec.message());
  SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
  return c;
}

// Asks the TLS layer to check the service's certificate against its host:
// an address literal against the certificate's IP entries, a name against
// its DNS names (and sent as SNI).
bool expectHost(SSL* s, const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) == 1;
  SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(s, host.c_str()) == 1 && SSL_set_tlsext_host_name(s, host.c_str()) == 1;
}

// Why a TLS handshake failed, for the log: the certificate check's own words
// when that was the cause.
std::string tlsFailure(SSL* s, const beast::error_code& ec) {
  long v = SSL_get_verify_result(s);
  if (v != X509_V_OK) return std::string("certificate refused: ") + X509_verify_cert_error_string(v);
  return ec.message();
}

// Connects to the service and opens the WebSocket on it, asynchronously on
// one io_context, within a time limit; abort (posted to the io_context) ends
// it at once. Afterwards why is "" on success, else the reason.
template <class WS>
class Opening : public std::enable_shared_from_this<Opening<WS>> {
 public:
  template <class... Args>
  explicit Opening(asio::io_context& ioc, Args&... args) : up(ioc, args...), resolver_(ioc), timer_(ioc) {}

  void Start(const Target& t, const std::string& target, const std::string& token, std::chrono::milliseconds limit) {
    auto self = this->shared_from_this();
    timer_.expires_after(limit);
    timer_.async_wait([self, limit](beast::error_code ec) {
      if (!ec) self->fail("no answer within " + std::to_string(limit.count() / 1000) + " s");
    });
    auto connected = [self, t, target, token](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return self->fail("cannot connect: " + ec.message());
      if (self->done_) return;
      // Commands started later never hold the terminal open.
      ::fcntl(beast::get_lowest_layer(self->up).native_handle(), F_SETFD, FD_CLOEXEC);
      self->secure(t, target, token);
    };
    resolver_.async_resolve(t.host, t.port, [self, connected](beast::error_code ec, tcp::resolver::results_type found) {
      if (ec) return self->fail("cannot resolve the host: " + ec.message());
      if (self->done_) return;
      asio::async_connect(beast::get_lowest_layer(self->up), found, connected);
    });
  }

  // Ends the attempt now (on the io_context); nothing once it is over.
  void Abort() { fail("the server stops"); }

  WS up;
  std::string why;

 private:
  void secure(const Target& t, const std::string& target, const std::string& token) {
    if constexpr (std::is_same_v<WS, TlsWS>) {
      SSL* s = up.next_layer().native_handle();
      if (!expectHost(s, t.host)) return fail("cannot set the expected host name");
      up.next_layer().async_handshake(ssl::stream_base::client,
                                      [self = this->shared_from_this(), s, t, target, token](beast::error_code ec) {
                                        if (ec) return self->fail("TLS handshake failed: " + tlsFailure(s, ec));
                                        if (self->done_) return;
                                        self->upgrade(t, target, token);
                                      });
    } else {
      upgrade(t, target, token);
    }
  }

  void upgrade(const Target& t, const std::string& target, const std::string& token) {
    up.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(http::field::authorization, "Bearer " + token); }));
    std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (t.port != (t.tls ? "443" : "80")) host += ":" + t.port;
    up.async_handshake(host, target, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail("WebSocket handshake failed: " + ec.message());
      if (self->done_) return;
      self->done_ = true;
      self->timer_.cancel();
    });
  }

  void fail(std::string reason) {
    if (done_) return;
    done_ = true;
    why = std::move(reason);
    timer_.cancel();
    resolver_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(up).close(ec);  // a pending step ends with an error, ignored then
  }

  tcp::resolver resolver_;
  asio::steady_timer timer_;
  bool done_ = false;
};

// Opens the service's side on ioc, running it until that is over; "" or why not.
template <class WS, class... Args>
std::string openUpstream(std::shared_ptr<Opening<WS>>* out, const std::shared_ptr<asio::io_context>& ioc,
                         const base::Ctx& ctx, const Target& t, const std::string& target, const std::string& token,
                         Args&... args) {
  auto o = std::make_shared<Opening<WS>>(*ioc, args...);
  o->Start(t, target, token, std::chrono::duration_cast<std::chrono::milliseconds>(kTerminalOpenLimit));
  uint64_t reg = ctx->Done()->OnFire([ioc, o] { asio::post(*ioc, [o] { o->Abort(); }); });
  ioc->run();
  ctx->Done()->Remove(reg);
  ioc->restart();
  *out = o;
  return o->why;
}

// Answers the browser's upgrade itself and joins it to `up`; false when the
// browser's connection could not be taken over (already answered then).
template <class WS>
bool join(httpx::ResponseWriter& w, httpx::Request& r, asio::io_context& ioc, WS up, std::shared_ptr<Joint>* out) {
  http::request<http::empty_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(11);
  for (const auto& [k, v] : r.header.All()) req.insert(k, v);
  w.WriteHeader(101);
  std::string pending;
  base::Fd fd(w.Hijack(&pending));
  if (!fd) {
    plain(w, 500, "cannot upgrade the connection");
    return false;
  }
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
  beast::error_code ec;
  tcp::socket sock(ioc);
  sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) return false;
  fd.release();  // the socket owns it now
  PlainWS down(std::move(sock));
  down.accept(req, ec);
  if (ec) return false;
  *out = std::make_shared<Pipe<WS>>(std::move(down), std::move(up));
  return true;
}

}  // namespace

void ServeTerminal(httpx::ResponseWriter& w, httpx::Request& r, SandboxRoutes& routes) {
  auto sandbox = routes.take(r.Param("ticket"));
  if (!sandbox) return plain(w, 401, "invalid or expired ticket");
  auto client = std::dynamic_pointer_cast<Client>(routes.env().client);
  if (!client) return plain(w, 501, "terminal needs a remote sandbox");
  Target t;
  if (!parseBase(client->BaseURL(), &t)) return plain(w, 500, "sandbox misconfigured");
  std::string target = t.path + "/v1/sandboxes/" + *sandbox + "/terminal";
  std::string query;
  for (const char* key : {"cols", "rows"}) {
    std::string v = r.Query(key);
    if (!v.empty()) query += std::string(query.empty() ? "?" : "&") + key + "=" + QueryEscape(v);
  }
  target += query;

  // The TLS settings outlive the io_context, whose pending handlers may hold the streams.
  std::shared_ptr<ssl::context> tls;
  if (t.tls) {
    auto c = clientContext();
    if (c.err) {
      base::LogError("terminal: sandbox TLS unavailable", {{"error", base::Text(c.err)}});
      return plain(w, 500, "sandbox misconfigured");
    }
    tls = c.value;
  }
  // The terminal ends with the request, and at once when the routes stop.
  auto [ctx, cancel] = base::WithCancel(r.ctx);
  uint64_t stopReg = routes.stopped()->OnFire(cancel);
  auto ioc = std::make_shared<asio::io_context>();
  // The service first: until it has answered, the browser can still be told why not.
  std::shared_ptr<Joint> pipe;
  std::string why;
  bool joined = false;
  if (tls) {
    std::shared_ptr<Opening<TlsWS>> o;
    why = openUpstream(&o, ioc, ctx, t, target, client->Token(), *tls);
    if (why.empty()) joined = join(w, r, *ioc, std::move(o->up), &pipe);
  } else {
    std::shared_ptr<Opening<PlainWS>> o;
    why = openUpstream(&o, ioc, ctx, t, target, client->Token());
    if (why.empty()) joined = join(w, r, *ioc, std::move(o->up), &pipe);
  }
  if (!why.empty() || !joined) {
    routes.stopped()->Remove(stopReg);
    cancel();
    if (why.empty()) return;
    base::LogWarn("terminal: sandbox unreachable", {{"host", t.host}, {"error", why}});
    return plain(w, 502, "sandbox unreachable");
  }

  pipe->Start();
  // The server's stop (or the request's end) ends the terminal too.
  uint64_t reg = ctx->Done()->OnFire([ioc, pipe] { asio::post(*ioc, [pipe] { pipe->Abort(); }); });
  ioc->run();
  ctx->Done()->Remove(reg);
  routes.stopped()->Remove(stopReg);
  cancel();
}

}  // namespace pelmora::sandbox
