// The terminal proxy: the only translation unit of the sandbox module with
// Beast and Asio in it.
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include "base/text.h"
#include "sandbox/client.h"
#include "sandbox/routes.h"

namespace pelmora::sandbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

void plain(httpx::ResponseWriter& w, int status, const std::string& text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

struct Target {
  std::string host, port, path;
};

// Scheme and host of the service's base address, and its path; false when it is no http URL.
bool parseBase(const std::string& url, Target* t) {
  std::string rest;
  if (base::StartsWith(url, "http://")) {
    rest = url.substr(7);
    t->port = "80";
  } else {
    return false;  // https needs TLS on the upstream side, which this proxy does not speak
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

// Two WebSockets joined: every message goes across unchanged (text stays
// text, binary stays binary), and a close on one side closes the other with
// the same code and reason. Everything runs on one io_context thread.
class Pipe : public std::enable_shared_from_this<Pipe> {
 public:
  Pipe(websocket::stream<tcp::socket> down, websocket::stream<tcp::socket> up)
      : down_(std::move(down)), up_(std::move(up)) {}

  void Start() {
    pump(down_, up_, downBuf_, upClosed_);
    pump(up_, down_, upBuf_, downClosed_);
  }

  // Ends both connections at once (the server stops).
  void Abort() {
    beast::error_code ec;
    beast::get_lowest_layer(down_).close(ec);
    beast::get_lowest_layer(up_).close(ec);
  }

 private:
  using WS = websocket::stream<tcp::socket>;

  // Reads from `from` and writes to `to` until `from` ends.
  void pump(WS& from, WS& to, beast::flat_buffer& buf, bool& toClosed) {
    from.async_read(buf, [self = shared_from_this(), &from, &to, &buf, &toClosed](beast::error_code ec, size_t) {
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
  void ended(WS& from, WS& to, bool& toClosed, beast::error_code ec) {
    if (toClosed) return;
    toClosed = true;
    if (ec != websocket::error::closed) return Abort();
    websocket::close_reason why = from.reason();
    to.async_close(why, [self = shared_from_this()](beast::error_code ec) {
      if (ec) self->Abort();
    });
  }

  WS down_, up_;
  beast::flat_buffer downBuf_, upBuf_;
  bool downClosed_ = false, upClosed_ = false;
};

}  // namespace

void ServeTerminal(httpx::ResponseWriter& w, httpx::Request& r, SandboxRoutes& routes) {
  auto sandbox = routes.take(r.Param("ticket"));
  if (!sandbox) return plain(w, 401, "invalid or expired ticket");
  auto client = std::dynamic_pointer_cast<Client>(routes.env().Client);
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

  auto ioc = std::make_shared<asio::io_context>();
  // The service first: until it has answered, the browser can still be told why not.
  websocket::stream<tcp::socket> up(*ioc);
  beast::error_code ec;
  tcp::resolver resolver(*ioc);
  auto found = resolver.resolve(t.host, t.port, ec);
  if (!ec) asio::connect(up.next_layer(), found, ec);
  if (!ec) {
    std::string token = client->Token();
    up.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(http::field::authorization, "Bearer " + token);
    }));
    std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (t.port != "80") host += ":" + t.port;
    up.handshake(host, target, ec);
  }
  if (ec) return plain(w, 502, "sandbox unreachable");

  // Then the browser's side: the same upgrade request, answered here.
  http::request<http::empty_body> req;
  req.method_string(r.Method);
  req.target(r.Target);
  req.version(11);
  for (const auto& [k, v] : r.Header.All()) req.insert(k, v);
  w.WriteHeader(101);
  std::string pending;
  int fd = w.Hijack(&pending);
  if (fd < 0) return plain(w, 500, "cannot upgrade the connection");
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  tcp::socket sock(*ioc);
  sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  websocket::stream<tcp::socket> down(std::move(sock));
  down.accept(req, ec);
  if (ec) return;

  auto pipe = std::make_shared<Pipe>(std::move(down), std::move(up));
  pipe->Start();
  // The server's stop (or the request's end) ends the terminal too.
  uint64_t reg = r.Ctx->Done()->OnFire([ioc, pipe] { asio::post(*ioc, [pipe] { pipe->Abort(); }); });
  ioc->run();
  r.Ctx->Done()->Remove(reg);
}

}  // namespace pelmora::sandbox
