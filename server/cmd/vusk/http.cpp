#include "cmd/vusk/http.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/httpapi.h"
#include "base/log.h"
#include "base/text.h"
#include "httpx/server.h"
#include "sandbox/routes.h"

namespace pelmora::vusk {

namespace {
// Followers each hold a connection: the soft limit on open files (often
// 1,024 on a desktop) goes up to the hard one.
constexpr auto kGrace = std::chrono::seconds(5);

void raiseOpenFileLimit() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}
}  // namespace

base::Error ServeHTTP(const base::Ctx& sig, std::shared_ptr<agent::Agent> agent, const AppServerOptions& opts,
                      const HTTPSettings& settings) {
  auto mux = std::make_shared<httpx::Router>();
  mux->Handle("GET", "/healthz", [](httpx::ResponseWriter& w, httpx::Request&) {
    w.WriteHeader(200);
    w.Write("ok");
  });
  agent::HTTPOptions ho;
  ho.ping = settings.ping;
  agent::NewHTTPHandler(agent, agent::LocalAuth, ho)->Register(*mux);
  std::shared_ptr<sandbox::SandboxRoutes> routes;
  if (settings.remote) {
    std::shared_ptr<agent::Store> store = agent->options().store;
    routes = std::make_shared<sandbox::SandboxRoutes>(
        settings.remote, [store](const std::string& user, const std::string& id) { return store->Thread(user, id); });
    sandbox::RegisterRoutes(*mux, routes, agent::LocalAuth);
  }

  raiseOpenFileLimit();
  // The chain and the guard are set once the listener says what kind of address it took.
  auto chain = std::make_shared<httpx::Handler>();
  auto guard = std::make_shared<httpx::GuardOptions>();
  httpx::ServerOptions so;
  so.body_idle = settings.body_idle;
  so.idle_thread = settings.idle_thread;
  // Answered from memory at once: served on the I/O thread that read them.
  so.quick = [](const httpx::Request& r) {
    if (r.method == "OPTIONS") return true;
    if (r.method != "GET" && r.method != "HEAD") return false;
    return r.path == "/healthz" || r.path == "/v1/threads" || r.path == "/v1/projects";
  };
  // A body is read only for a request the guard lets through, up to its route's limit.
  so.body_limit = [guard, mux](const httpx::Request& r) -> size_t {
    if (r.method == "OPTIONS" || httpx::GuardRefusal(*guard, r)) return 0;
    return mux->BodyLimit(r);
  };
  auto listened = httpx::Server::Listen(
      opts.listen, [chain](httpx::ResponseWriter& w, httpx::Request& r) { (*chain)(w, r); }, so);
  std::string host, port;
  httpx::SplitHostPort(opts.listen, &host, &port);
  if (listened.err) {
    base::LogInfo("vusk app-server listening", {{"addr", opts.listen}});
    return listened.err;
  }
  std::shared_ptr<httpx::Server> srv = listened.value;
  if (!srv->Loopback() && settings.token.empty())
    return base::NewError("refusing to listen on non-loopback address " + opts.listen +
                          " without PELMORA_HTTP_TOKEN (requests would then need no token)");

  httpx::GuardOptions& g = *guard;
  g.origins = base::Split(opts.origins, ",");
  g.loopback = srv->Loopback();
  g.listen_host = host;
  if (!srv->Loopback()) {
    g.token = settings.token;
    g.token_exempt = [](const httpx::Request& r) {
      return r.path == "/healthz" || (r.method == "GET" && r.raw_path.starts_with("/v1/terminal/"));
    };
  }
  *chain = httpx::Log(httpx::CORS(g.origins)(httpx::Guard(g)(mux->Handler())));

  // The signal starts the server's shutdown; this function returns once it is
  // over, so that nothing of the server runs after the program's own end.
  auto served = base::NewSignal();
  // Requests toward the sandbox service and open terminals end at once: the
  // grace period is for the agent's own requests. The running turns are
  // interrupted first, so that each event stream writes the turn's last
  // events and its end before the server closes.
  std::thread stopper([sig, srv, served, routes, agent] {
    if (base::WaitAny({sig->Done(), served}) != 0) return;
    auto deadline = std::chrono::steady_clock::now() + kGrace;
    if (routes) routes->Stop();
    agent->Shutdown(kGrace);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    srv->Shutdown(std::max(left, std::chrono::milliseconds(0)));
  });
  base::LogInfo("vusk app-server listening", {{"addr", opts.listen}, {"port", std::to_string(srv->Port())}});
  base::Error err = srv->Serve();
  served->Fire();
  stopper.join();
  if (routes) routes->Stop();
  srv->Shutdown(kGrace);  // when Serve ended on its own
  return err;
}

}  // namespace pelmora::vusk
