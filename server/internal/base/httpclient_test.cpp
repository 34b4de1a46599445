/*
 * Runs HttpClient end to end against local test servers: plain round trips, streamed bodies with
 * head and body callbacks, cancellation, the three timeout kinds, transport failures, proxy choice
 * and CONNECT tunnels, the loopback and secure-URL checks, reuse and ageing of kept-alive
 * connections, and certificate and host-name checks over TLS. Each test makes its own servers and
 * clients. The environment and the process-wide proxy settings are set and put back within a test
 * by ScopedEnv, TrustOnly and paired SetProxySettings calls. TLS cases go through TlsServed, a
 * plain HttpServer behind a TLS relay, and the tunnel case puts TunnelProxy in front of that
 * relay.
 */
#include "base/httpclient.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/env.h"
#include "base/text.h"
#include "testing/eventually.h"
#include "testing/files.h"
#include "testing/http_server.h"
#include "testing/tls.h"

using namespace pelmora;
using namespace pelmora::base;
using namespace std::chrono_literals;
using pelmora::testing::HttpServer;
using pelmora::testing::ResponseWriter;
using pelmora::testing::ServerRequest;

namespace {

// Builds a POST whose headers are moved in unchanged, so a test decides every header the client is
// handed.
HttpRequest post(const std::string& url, std::string body, HttpHeaders h = {}) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(h);
  r.body = std::move(body);
  return r;
}

// Builds a GET with the default method and no headers or body.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// Sets an environment variable for the life of the object.
struct ScopedEnv {
  std::string name;
  // Empty when the variable did not exist, so the destructor can tell restoring a value from
  // removing the variable.
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& v) : name(std::move(n)) {
    // The old value is read before setenv overwrites it; the last argument 1 replaces an existing
    // value.
    if (const char* o = std::getenv(name.c_str())) old = o;
    setenv(name.c_str(), v.c_str(), 1);
  }
  // Leaves the environment as it was found: the old value back, or the variable removed when there
  // was none.
  ~ScopedEnv() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

}  // namespace

TEST(HttpClient, RoundTripSendsExactlyTheGivenHeaders) {
  HttpServer srv;
  srv.Handle("POST", "/echo", [](const ServerRequest& r, ResponseWriter& w) {
    w.WriteHead(201, {{"X-Reply", "yes"}, {"Content-Length", std::to_string(r.body.size())}});
    w.Write(r.body);
  });
  srv.Handle("GET", "/moved", [](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(302, {{"Location", "/echo"}, {"Content-Length", "0"}});
  });
  srv.Handle("GET", "/ndjson", [](const ServerRequest&, ResponseWriter& w) {
    // Close-delimited framing sends neither a length nor chunks, so the body ends only when the
    // server closes and the client must read to the end of the stream.
    w.WriteHead(200, {{"Content-Type", "application/x-ndjson"}}, pelmora::testing::Framing::CloseDelimited);
    w.Write("{\"a\":1}\n");
    w.Write("{\"b\":2}\n");
  });
  // One client serves every request in this test.
  HttpClient c;
  auto nd = c.Do(Background(), get(srv.URL() + "/ndjson"));
  ASSERT_TRUE(nd.ok()) << Text(nd.err);
  EXPECT_EQ(nd.value.body, "{\"a\":1}\n{\"b\":2}\n");
  std::string big(2 << 20, 'x');  // large enough that curl would ask for 100-continue
  HttpHeaders h;
  h.Add("Authorization", "Bearer k");
  // The 2 << 20 = 2,097,152-byte body must arrive whole, with only the given Authorization header
  // and nothing added.
  auto r = c.Do(Background(), post(srv.URL() + "/echo?q=1", big, h));
  ASSERT_TRUE(r.ok()) << Text(r.err);
  EXPECT_EQ(r.value.status, 201);
  // Header lookup ignores case: "x-REPLY" finds the server's "X-Reply".
  EXPECT_EQ(r.value.headers.Get("x-REPLY"), "yes");
  EXPECT_EQ(r.value.body.size(), big.size());

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first recorded request is the /ndjson GET; erasing it leaves the POST at index 0.
  reqs.erase(reqs.begin());
  EXPECT_EQ(reqs[0].target, "/echo?q=1");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "");
  EXPECT_EQ(reqs[0].Header("Expect"), "");
  EXPECT_EQ(reqs[0].body.size(), big.size());

  // Redirects are returned, never followed.
  auto m = c.Do(Background(), get(srv.URL() + "/moved"));
  ASSERT_TRUE(m.ok()) << Text(m.err);
  EXPECT_EQ(m.value.status, 302);
  // Three requests in all (/ndjson, the POST, /moved); the Location target was never fetched.
  EXPECT_EQ(srv.Requests().size(), 3u);

  // Header injection is refused before anything is sent.
  HttpHeaders bad;
  // A CR LF inside a value would end the line and start a second header; Do must fail while the
  // count stays at 3.
  bad.Add("X-A", "1\r\nX-B: 2");
  EXPECT_FALSE(c.Do(Background(), post(srv.URL() + "/echo", "", bad)).ok());
  EXPECT_EQ(srv.Requests().size(), 3u);
}

TEST(HttpClient, StreamsBodyPiecesAndAbortsOnCallbackError) {
  auto release = NewSignal();  // outlives the server's handler threads
  HttpServer srv;
  srv.Handle("GET", "/stream", [&](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write("one\n");
    // The handler blocks here until the body callback fires release, so "two\n" can only come
    // after "one\n" reached onBody: pieces are handed over as they arrive, not at the end.
    w.Stall(release);
    w.Write("two\n");
  });
  HttpClient c;
  std::string got;
  int heads = 0;
  auto r = c.Do(
      Background(), get(srv.URL() + "/stream"),
      [&](const HttpResponse& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.headers.Get("content-type"), "text/event-stream");
        return Error();
      },
      [&](std::string_view piece) {
        got += piece;
        // Fires only when the text so far is exactly the first line, unblocking the handler once.
        if (got == "one\n") release->Fire();
        return Error();
      });
  ASSERT_TRUE(r.ok()) << Text(r.err);
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, "one\ntwo\n");
  EXPECT_TRUE(r.value.body.empty());

  auto stop = NewError("stop here");
  // An empty head callback is allowed; the body callback's error ends the transfer and Do returns
  // that same Error value.
  auto r2 = c.Do(Background(), get(srv.URL() + "/stream"), nullptr, [&](std::string_view) { return stop; });
  EXPECT_EQ(r2.err, stop);
  auto r3 = c.Do(
      Background(), get(srv.URL() + "/stream"), [&](const HttpResponse&) { return stop; }, nullptr);
  EXPECT_EQ(r3.err, stop);
}

TEST(HttpClient, CancelEndsAStalledTransferAtOnce) {
  HttpServer srv;
  srv.Handle("GET", "/stall", [](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200, {});
    w.Write("x");
    // Stall without a signal keeps the handler blocked, so the client's read cannot end by itself.
    w.Stall();
  });
  HttpClient c;
  auto [ctx, cancel] = WithCancel(Background());
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    // The time is taken just before cancel(), so took measures only cancel-to-return, not the 100
    // ms sleep.
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  auto r = c.Do(ctx, get(srv.URL() + "/stall"), nullptr, [](std::string_view) { return Error(); });
  auto end = std::chrono::steady_clock::now();
  // Joining before reading cancelledAt makes the thread's write visible to this thread.
  t.join();
  auto took = end - cancelledAt;
  EXPECT_TRUE(Is(r.err, ErrCanceled)) << Text(r.err);
  EXPECT_LT(took, 1s);

  // A context that is already done sends nothing.
  size_t before = srv.Requests().size();
  // ctx is already cancelled, so Do returns ErrCanceled and the server's request count must not
  // grow.
  EXPECT_TRUE(Is(c.Do(ctx, get(srv.URL() + "/stall")).err, ErrCanceled));
  EXPECT_EQ(srv.Requests().size(), before);
}

TEST(HttpClient, Timeouts) {
  HttpServer srv;
  // /nohead never sends a status line, so only the header limit can end it.
  srv.Handle("GET", "/nohead", [](const ServerRequest&, ResponseWriter& w) { w.Stall(); });
  srv.Handle("GET", "/idle", [](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200, {});
    w.Write("x");
    w.Stall();
  });
  srv.Handle("GET", "/trickle", [](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200, {});
    // Up to 100 one-byte writes 20 ms apart, about 2 s in all; the loop stops early once a write
    // fails.
    for (int i = 0; i < 100 && w.Write("x"); ++i) std::this_thread::sleep_for(20ms);
  });
  struct Case {
    const char* path;
    HttpOptions opts;
    Error want;
  } cases[] = {
      {"/nohead", {.header_timeout = 150ms}, ErrHttpHeaderTimeout},
      {"/idle", {.header_timeout = 5s, .idle_timeout = 150ms}, ErrHttpIdleTimeout},
      {"/trickle", {.idle_timeout = 1s, .total_timeout = 300ms}, ErrHttpTimeout},
  };
  // Each case expects its own error, the ErrHttpTimeout wrapper too, and the path in the text. In
  // the /trickle case a byte comes every 20 ms, so the 1 s idle limit never trips and the 300 ms
  // total ends it. The 3 s bound shows a limit, not the server, ended the exchange.
  for (const auto& tc : cases) {
    HttpClient c(tc.opts);
    auto start = std::chrono::steady_clock::now();
    auto r = c.Do(Background(), get(srv.URL() + tc.path));
    EXPECT_TRUE(Is(r.err, tc.want)) << tc.path << ": " << Text(r.err);
    EXPECT_TRUE(Is(r.err, ErrHttpTimeout)) << tc.path;
    EXPECT_NE(Text(r.err).find(tc.path), std::string::npos) << Text(r.err);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << tc.path;
  }
  // The idle limit counts from the last byte, so a steady trickle passes.
  HttpClient c({.idle_timeout = 500ms});
  // Bytes every 20 ms keep each gap far below the 500 ms idle limit, so all 100 bytes arrive.
  auto r = c.Do(Background(), get(srv.URL() + "/trickle"));
  ASSERT_TRUE(r.ok()) << Text(r.err);
  EXPECT_EQ(r.value.body.size(), 100u);
}

TEST(HttpClient, TransportErrorsAndAbruptClose) {
  HttpServer srv;
  srv.Handle("GET", "/cut", [](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200, {});
    w.Write("partial");
    // Seven body bytes, then the connection ends before the body is complete.
    w.CloseAbruptly();
  });
  HttpClient c;
  auto r = c.Do(Background(), get(srv.URL() + "/cut"));
  EXPECT_FALSE(r.ok());
  // The error text starts with the method and URL, then the cause.
  EXPECT_TRUE(Text(r.err).starts_with("http: GET " + srv.URL() + "/cut: ")) << Text(r.err);

  // Read while the server still exists; after Close the port refuses connections.
  int port = srv.Port();
  srv.Close();
  // The connection is refused; the error text must not contain the query string's "secret".
  auto refused = c.Do(Background(), get("http://127.0.0.1:" + std::to_string(port) + "/x?secret=1"));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(Text(refused.err).find("secret"), std::string::npos) << Text(refused.err);
}

TEST(HttpClient, ProxyFromSettingsButNeverForLoopback) {
  HttpServer proxy;
  proxy.HandleAll([](const ServerRequest&, ResponseWriter& w) { w.Send(200, "via proxy", "text/plain"); });
  HttpServer direct;
  direct.Handle("GET", "/x", [](const ServerRequest&, ResponseWriter& w) { w.Send(200, "direct", "text/plain"); });
  HttpOptions o;
  // Only http and https are set; all and none stay empty.
  o.proxy = ProxySettings{.http = proxy.URL(), .https = proxy.URL()};
  HttpClient c(o);

  // A .invalid host never resolves, so success shows the request went to the proxy.
  auto viaProxy = c.Do(Background(), get("http://model.example.invalid/v1/x"));
  ASSERT_TRUE(viaProxy.ok()) << Text(viaProxy.err);
  EXPECT_EQ(viaProxy.value.body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // Through a plain proxy the request target is the absolute URL, not just the path.
  EXPECT_EQ(proxy.Requests()[0].target, "http://model.example.invalid/v1/x");

  // Both loopback forms go direct though no none list names them.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto r = c.Do(Background(), get("http://" + host + ":" + std::to_string(direct.Port()) + "/x"));
    ASSERT_TRUE(r.ok()) << host << ": " << Text(r.err);
    EXPECT_EQ(r.value.body, "direct") << host;
  }
  // Still one: neither loopback request touched the proxy.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(HttpClient, ProxiesAreTheSettingsTheClientWasMadeWith) {
  HttpServer proxy;
  proxy.HandleAll([](const ServerRequest&, ResponseWriter& w) { w.Send(200, "via proxy", "text/plain"); });
  ScopedEnv env("http_proxy", proxy.URL());  // the environment alone routes nothing
  HttpClient plain;
  // No proxy is set, and the .invalid host cannot be reached, so the request fails.
  EXPECT_FALSE(plain.Do(Background(), get("http://model.example.invalid/x")).ok());
  EXPECT_TRUE(proxy.Requests().empty());

  // The settings are copied as the client is made; resetting them at once does not change made's
  // proxy.
  SetProxySettings({.http = proxy.URL()});
  HttpClient made;
  SetProxySettings({});
  auto r = made.Do(Background(), get("http://model.example.invalid/x"));  // kept after the process's changed
  ASSERT_TRUE(r.ok()) << Text(r.err);
  EXPECT_EQ(r.value.body, "via proxy");
  // A client made after the reset has no proxy again.
  HttpClient after;
  EXPECT_FALSE(after.Do(Background(), get("http://model.example.invalid/x")).ok());
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST(HttpClient, ProxySettingsFromTheEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    ProxySettings want;
  } cases[] = {
      {{}, {}},
      {{{"http_proxy", "h:1"}, {"https_proxy", "s:2"}, {"all_proxy", "a:3"}, {"no_proxy", "x.test"}},
       {"h:1", "s:2", "a:3", "x.test"}},
      // The upper-case names count when the lower-case ones are empty; HTTP_PROXY never does.
      {{{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}, {"ALL_PROXY", "a:3"}, {"NO_PROXY", "*"}},
       {"", "s:2", "a:3", "*"}},
      {{{"https_proxy", "s:2"}, {"HTTPS_PROXY", "S:9"}, {"no_proxy", "x"}, {"NO_PROXY", "y"}}, {"", "s:2", "", "x"}},
  };
  // All eight names are set in every case, to the case's value or to empty, so values from the
  // test process's own environment cannot leak in.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                         "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  for (const auto& c : cases) {
    // Held by pointer so no ScopedEnv is copied, which would restore the same variable twice; all
    // are restored as set is destroyed at the end of each case.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const char* n : names) {
      std::string v;
      for (const auto& [k, val] : c.env)
        if (k == n) v = val;
      set.push_back(std::make_unique<ScopedEnv>(n, v));
    }
    // In the last case the lower-case https_proxy and no_proxy win over their upper-case twins.
    ProxySettings got = ProxySettingsFromEnvironment();
    EXPECT_EQ(got.http, c.want.http);
    EXPECT_EQ(got.https, c.want.https);
    EXPECT_EQ(got.all, c.want.all);
    EXPECT_EQ(got.none, c.want.none);
  }
}

TEST(HttpClient, LoopbackAndSecureURLs) {
  struct Case {
    const char* url;
    bool loopback;
    bool secure_ok;
  } cases[] = {
      {"http://127.0.0.1:8080/x", true, true},
      {"http://127.9.8.7/", true, true},
      {"http://localhost:1/", true, true},
      {"http://LOCALHOST/", true, true},
      {"http://[::1]:99/v1", true, true},
      {"https://api.example.com", false, true},
      {"http://api.example.com", false, false},
      {"http://127.0.0.1.example.com/", false, false},
      {"http://128.0.0.1/", false, false},
      {"http://localhost.example.com/", false, false},
      {"http://user@evil.example.com/@127.0.0.1", false, false},
      {"ftp://127.0.0.1/", true, false},
      {"not a url", false, false},
      {"", false, false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(IsLoopbackURL(tc.url), tc.loopback) << tc.url;
    // A null Error means the URL passed.
    EXPECT_EQ(RequireSecureURL(tc.url) == nullptr, tc.secure_ok) << tc.url;
  }
  EXPECT_EQ(Text(RequireSecureURL("http://api.example.com")), "must be https unless its host is loopback");
}

TEST(HttpClient, IdleKeptAliveConnectionsCloseAtTheAgeLimit) {
  HttpServer srv;
  srv.Handle("GET", "/x", [](const ServerRequest&, ResponseWriter& w) { w.Send(200, "ok"); });
  HttpOptions o;
  // A one-second limit, so the idle connection ages out soon after the two requests.
  o.max_connection_age = std::chrono::seconds(1);
  HttpClient c(o);
  for (int i = 0; i < 2; ++i) {  // the second request reuses the kept-alive connection
    auto r = c.Do(Background(), HttpRequest{"GET", srv.URL() + "/x"});
    ASSERT_TRUE(r.ok()) << Text(r.err);
  }
  // Both requests shared one connection.
  EXPECT_EQ(srv.OpenConnections(), 1u);
  // Closed by the client while it sits idle, without a further request.
  EXPECT_TRUE(pelmora::testing::Eventually([&] { return srv.OpenConnections() == 0; }));
  // After the client closed the old one, a new connection serves the request.
  auto again = c.Do(Background(), HttpRequest{"GET", srv.URL() + "/x"});
  EXPECT_TRUE(again.ok());
}

TEST(HttpClient, TestServerStopsWhileHandlersStall) {
  // Held by pointer so the test can destroy the server while the client is still reading.
  auto srv = std::make_unique<HttpServer>();
  srv->Handle("GET", "/stall", [](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200, {});
    w.Write("x");
    w.Stall();
  });
  HttpClient c;
  Result<HttpResponse> r;
  std::thread t([&] { r = c.Do(Background(), get(srv->URL() + "/stall")); });
  // Waits until the request reached the handler, so the reset hits a transfer in progress.
  ASSERT_TRUE(pelmora::testing::Eventually([&] { return !srv->Requests().empty(); }));
  auto start = std::chrono::steady_clock::now();
  // Destroying the server must unblock the stalled handler and end the connection, so the client's
  // read returns within the 1 s bound.
  srv.reset();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(r.ok());  // the chunked body never ended
}

namespace {

// Trusts only this certificate (SSL_CERT_FILE) while it lives.
struct TrustOnly {
  pelmora::testing::TempDir dir;
  // Declared after dir, so the variables are put back before the folder holding the file is
  // removed.
  pelmora::testing::EnvGuard env{"SSL_CERT_FILE", "SSL_CERT_DIR"};
  explicit TrustOnly(const pelmora::testing::TestCert& c) {
    std::string file = dir.path + "/trusted.pem";
    // The temporary stream flushes and closes at the end of the statement, before the variables
    // point at the file.
    std::ofstream(file) << c.cert_pem;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.path.c_str(), 1);  // not the system's folder of authorities
  }
};

// A plain server with a TLS relay in front of it.
struct TlsServed {
  HttpServer srv;
  std::unique_ptr<pelmora::testing::TlsRelay> tls;
  explicit TlsServed(const pelmora::testing::TestCert& cert) {
    srv.Handle("GET", "/x",
               [](const ServerRequest&, ResponseWriter& w) { w.Send(200, "secret answer", "text/plain"); });
    srv.Handle("GET", "/stream", [](const ServerRequest&, ResponseWriter& w) {
      w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
      for (int i = 0; i < 3; ++i) w.Write("data: " + std::to_string(i) + "\n");
    });
    srv.Handle("GET", "/stall", [](const ServerRequest&, ResponseWriter& w) {
      w.WriteHead(200, {});
      w.Write("x");
      w.Stall();
    });
    // Made after the handlers are set; the relay ends TLS and passes plain bytes on to srv's port.
    tls = std::make_unique<pelmora::testing::TlsRelay>(srv.Port(), cert);
  }
  // The host changes only the name the client checks and sends; the port is always the relay's.
  std::string URL(const std::string& host) const { return "https://" + host + ":" + std::to_string(tls->Port()); }
};

// A proxy that opens every CONNECT tunnel to 127.0.0.1:port, whatever host
// it names, and records the request heads it got.
class TunnelProxy {
 public:
  // Binding port 0 on loopback lets the kernel pick a free port, read back with getsockname.
  explicit TunnelProxy(int port) : target_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, so fd_ and port_ are set before serve runs.
    thread_ = std::thread([this] { serve(); });
  }
  ~TunnelProxy() {
    // Both loops of serve poll every 50 ms and see the flag at their next turn.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Heads() {
    // Copies under the lock, since serve appends from its own thread.
    std::lock_guard g(mu_);
    return heads_;
  }

 private:
  // One connection at a time: reads the head, records it, connects to target_ whatever the CONNECT
  // line names, answers 200 and relays both ways until a side ends or stop_ is set.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Polling with a 50 ms limit lets the loop see stop_ without blocking in accept.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The head is read one byte at a time so nothing after the blank line is taken; the TLS
      // bytes that follow must reach the relay intact.
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
      {
        std::lock_guard g(mu_);
        heads_.push_back(head);
      }
      int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(up);
        ::close(c);
        continue;
      }
      // sizeof ok - 1 leaves out the terminating null.
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (::write(c, ok, sizeof ok - 1) < 0) {
      }
      // Relays until either side ends.
      pollfd ps[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      while (!stop_) {
        if (::poll(ps, 2, 50) <= 0) continue;
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
          if (!ps[i].revents) continue;
          ssize_t n = ::read(ps[i].fd, buf, sizeof buf);
          // Bytes read from one side go to the other (1 - i); a read of zero or less, or a short
          // write, ends the relay.
          ended = n <= 0 || ::write(ps[1 - i].fd, buf, static_cast<size_t>(n)) != n;
        }
        if (ended) break;
      }
      ::close(up);
      ::close(c);
    }
  }
  // target_ is the port every tunnel is opened to.
  int target_, fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace

TEST(HttpClient, HttpsVerifiesThePeerAndItsName) {
  auto cert = pelmora::testing::MakeSelfSignedCert({"localhost", "127.0.0.1"});
  TlsServed served(cert);
  {
    TrustOnly trust(cert);
    HttpClient c;
    struct Case {
      std::string host, sni;
    } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
    for (const auto& tc : cases) {
      auto r = c.Do(Background(), get(served.URL(tc.host) + "/x"));
      ASSERT_TRUE(r.ok()) << tc.host << ": " << Text(r.err);
      EXPECT_EQ(r.value.status, 200);
      EXPECT_EQ(r.value.body, "secret answer");
      EXPECT_EQ(served.tls->ServerName(), tc.sni) << tc.host;
    }
    // A streamed (chunked) body over TLS, on the kept-alive connection.
    int before = served.tls->Handshakes();
    std::string got;
    auto s = c.Do(Background(), get(served.URL("127.0.0.1") + "/stream"), nullptr, [&](std::string_view piece) {
      got += piece;
      return Error();
    });
    ASSERT_TRUE(s.ok()) << Text(s.err);
    EXPECT_EQ(got, "data: 0\ndata: 1\ndata: 2\n");
    EXPECT_EQ(served.tls->Handshakes(), before);

    // Cancelling a stalled stream over TLS ends it at once.
    auto [ctx, cancel] = WithCancel(Background());
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread t([&, cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancelledAt = std::chrono::steady_clock::now();
      cancel();
    });
    auto stalled =
        c.Do(ctx, get(served.URL("localhost") + "/stall"), nullptr, [](std::string_view) { return Error(); });
    auto took = std::chrono::steady_clock::now() - cancelledAt;
    t.join();
    EXPECT_TRUE(Is(stalled.err, ErrCanceled)) << Text(stalled.err);
    EXPECT_LT(took, 1s);
  }
  // A certificate nobody trusts, or one for another name, is refused before
  // anything is sent.
  size_t sent = served.srv.Requests().size();
  {
    // The same names but another key, which the trust store does not hold.
    auto stranger = pelmora::testing::MakeSelfSignedCert({"localhost", "127.0.0.1"});
    TrustOnly trust(stranger);
    HttpClient c;
    auto r = c.Do(Background(), get(served.URL("localhost") + "/x"));
    EXPECT_FALSE(r.ok());
    EXPECT_NE(Text(r.err).find("certificate refused"), std::string::npos) << Text(r.err);
  }
  {
    auto other = pelmora::testing::MakeSelfSignedCert({"other.example", "127.0.0.2"});
    TlsServed otherServed(other);
    TrustOnly trust(other);
    HttpClient c;
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      auto r = c.Do(Background(), get(otherServed.URL(host) + "/x"));
      EXPECT_FALSE(r.ok()) << host;
      EXPECT_NE(Text(r.err).find("certificate refused"), std::string::npos) << Text(r.err);
    }
    // Nothing reached the second server's handler.
    EXPECT_TRUE(otherServed.srv.Requests().empty());
  }
  // No request went through the refused connections either.
  EXPECT_EQ(served.srv.Requests().size(), sent);
}

TEST(HttpClient, HttpsThroughAProxyTunnel) {
  auto cert = pelmora::testing::MakeSelfSignedCert({"model.example.invalid"});
  TlsServed served(cert);
  TrustOnly trust(cert);
  // Every tunnel this proxy opens leads to the TLS relay.
  TunnelProxy proxy(served.tls->Port());
  HttpOptions o;
  // The %40 in the user info is decoded to @ before it goes into the Basic credentials, as the
  // expected head shows.
  o.proxy = ProxySettings{.https = "user:p%40ss@127.0.0.1:" + std::to_string(proxy.Port())};
  HttpClient c(o);
  // The URL names no port, so the CONNECT asks for 443; the proxy ignores that and tunnels to the
  // relay.
  auto r = c.Do(Background(), get("https://model.example.invalid/x"));
  ASSERT_TRUE(r.ok()) << Text(r.err);
  EXPECT_EQ(r.value.body, "secret answer");
  // SNI carries the URL's host, not the proxy's.
  EXPECT_EQ(served.tls->ServerName(), "model.example.invalid");
  auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0],
            "CONNECT model.example.invalid:443 HTTP/1.1\r\nHost: model.example.invalid:443\r\n"
            "Proxy-Authorization: Basic " +
                Base64("user:p@ss") + "\r\n\r\n");
  // The tunnel carries only TLS: the proxy never sees the request itself.
  ASSERT_EQ(served.srv.Requests().size(), 1u);
  EXPECT_EQ(served.srv.Requests()[0].target, "/x");
  EXPECT_EQ(served.srv.Requests()[0].Header("Proxy-Authorization"), "");

  o.proxy->none = "example.invalid";  // a domain the host lies in: straight there (and unreachable)
  HttpClient skip(o);
  EXPECT_FALSE(skip.Do(Background(), get("https://model.example.invalid/y")).ok());
  // Still one head: the none list kept the second request away from the proxy.
  EXPECT_EQ(proxy.Heads().size(), 1u);
}

TEST(HttpClient, SendsOnlyHostAndAcceptBesideTheGivenHeaders) {
  HttpServer srv;
  srv.HandleAll([](const ServerRequest&, ResponseWriter& w) { w.Send(200, "ok"); });
  HttpClient c;
  HttpHeaders h;
  h.Add("Content-Type", "application/json");
  h.Add("Authorization", "Bearer k");
  ASSERT_TRUE(c.Do(Background(), post(srv.URL() + "/p", "{}", h)).ok());
  // The fragment is never sent; the target is the path and query only.
  ASSERT_TRUE(c.Do(Background(), get(srv.URL() + "/g?x=1#frag")).ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto names = [](const ServerRequest& r) {
    std::string s;
    for (const auto& [k, v] : r.headers) s += k + "=" + v + ";";
    return s;
  };
  std::string host = "127.0.0.1:" + std::to_string(srv.Port());
  // Host and Accept come first, then the given headers in order, then Content-Length for the
  // 2-byte body; nothing else is added.
  EXPECT_EQ(names(reqs[0]),
            "Host=" + host + ";Accept=*/*;Content-Type=application/json;Authorization=Bearer k;Content-Length=2;");
  EXPECT_EQ(reqs[0].body, "{}");
  // A GET with no body carries no Content-Length.
  EXPECT_EQ(names(reqs[1]), "Host=" + host + ";Accept=*/*;");
  EXPECT_EQ(reqs[1].target, "/g?x=1");
}

TEST(HttpClient, AKeptAliveConnectionThePeerDropsIsReplacedOnce) {
  // A server that keeps the first connection alive after one answer, then
  // drops it when the next request arrives on it (as a server does whose idle
  // limit passed just then); later connections are answered.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<int> accepted{0}, requests{0};
  std::thread server([&] {
    // Reads up to the blank line or the end of stream and counts each head that is not empty.
    auto readHead = [&](int c) {
      std::string head;
      char ch;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
      if (!head.empty()) ++requests;
      return !head.empty();
    };
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    // Accepts two connections: the first answers once, then reads the next head and closes
    // unanswered; the second answers once.
    for (int i = 0; i < 2; ++i) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++accepted;
      if (readHead(c) && ::write(c, ok.data(), ok.size()) < 0) {
      }
      if (i == 0) readHead(c);  // the second request: dropped unanswered
      ::close(c);
    }
  });
  HttpClient c;
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  // The second Do finds its kept-alive connection dropped and must send again, once, on a new
  // connection, so both calls succeed.
  for (int i = 0; i < 2; ++i) {
    auto r = c.Do(Background(), get(url));
    EXPECT_TRUE(r.ok()) << i << ": " << Text(r.err);
    EXPECT_EQ(r.value.body, "ok");
  }
  ::shutdown(fd, SHUT_RDWR);  // ends a wait for a connection that never came
  server.join();
  ::close(fd);
  EXPECT_EQ(accepted, 2);
  // Three heads: two on the first connection, one of them dropped, and one on the replacement; two
  // accepts show exactly one replacement.
  EXPECT_EQ(requests, 3);
}
