// A small HTTP/1.1 client (Asio and Beast's parser, TLS by OpenSSL).
//
// Each request runs on the calling thread; body callbacks are called there
// too, between reads. A cancelled context ends the transfer at once (the
// context's Done signal wakes the transfer loop). Redirects are never
// followed. https verifies the peer against the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and its host name. Proxies
// are a client's ProxySettings, by default the process's (SetProxySettings:
// the programs read them from the environment once, at start); loopback
// hosts always bypass the proxy. Connections are shared and reused between
// requests of the same client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelmora::base {

// Header lines in arrival order; names are matched without regard to case.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value);
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return list_; }
  void Clear() { list_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent as given; no Content-Type or Expect is added
  std::string body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;  // the whole body, unless a body callback took it
};

// The http:// proxies requests go through: http for http URLs, https for
// https ones (through a tunnel), all for either when its own is empty; none
// lists the hosts reached directly ("*", a host, or a domain it lies in;
// separated by commas or white space). All empty: every request goes direct.
struct ProxySettings {
  std::string http, https, all, none;
};
// The proxies of the clients that set none of their own, from then on; none
// until set. The programs set them once at start.
void SetProxySettings(ProxySettings p);

// Limits of one request; zero means no limit.
struct HttpOptions {
  std::chrono::milliseconds connect_timeout{0};  // until the connection is up
  std::chrono::milliseconds header_timeout{0};   // from the start until the response headers are in
  std::chrono::milliseconds idle_timeout{0};     // no body bytes for this long
  bool idle_per_line = false;                    // the idle limit restarts only when a line feed arrives
  std::chrono::milliseconds total_timeout{0};    // the whole exchange
  std::chrono::seconds max_connection_age{90};   // idle kept-alive connections older than this are closed
  std::optional<ProxySettings> proxy;            // unset: the process's, as the client is made
};

// Errors of the transport. Timeouts wrap ErrHttpTimeout, in addition to their
// own value.
extern const Error ErrHttpTimeout;        // "http timeout"
extern const Error ErrHttpHeaderTimeout;  // "timeout awaiting response headers"
extern const Error ErrHttpIdleTimeout;    // "no response data within the idle timeout"

// Called once when the status and headers are in, before any body piece; an
// error aborts the transfer and is returned by Do.
using HeadFn = std::function<Error(const HttpResponse& head)>;
// Called with each received body piece; an error aborts the transfer and is returned by Do.
using BodyFn = std::function<Error(std::string_view piece)>;

class HttpClient {
 public:
  explicit HttpClient(HttpOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs the request and reads the whole body into the response.
  Result<HttpResponse> Do(const Ctx& ctx, const HttpRequest& req);
  // Performs the request, handing the body to onBody piece by piece (the
  // response's Body stays empty). onHead may be empty. When the context is
  // cancelled the result is the context's error; other failures are errors
  // whose text says what failed ("http: ...").
  Result<HttpResponse> Do(const Ctx& ctx, const HttpRequest& req, const HeadFn& onHead, const BodyFn& onBody);

  const HttpOptions& Options() const { return opts_; }

 private:
  struct Shared;
  HttpOptions opts_;
  std::unique_ptr<Shared> shared_;
};

// True when the URL's host is loopback: 127.0.0.0/8, "localhost" or ::1.
bool IsLoopbackURL(const std::string& url);
// Null when the URL is https, or http with a loopback host; else an error
// ("must be https unless its host is loopback", or "invalid URL").
Error RequireSecureURL(const std::string& url);

}  // namespace pelmora::base
