// vusk: the agent server. `vusk exec "prompt"` runs one turn in the console;
// `vusk app-server` serves the JSON line protocol on standard input and output,
// or, with --listen, the HTTP API with server-sent events.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/appserver.h"
#include "agent/deepseek/deepseek.h"
#include "agent/engine.h"
#include "agent/pricing.h"
#include "agent/replay/replay.h"
#include "agent/storage/store.h"
#include "base/env.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/vusk/host.h"
#include "cmd/vusk/http.h"
#include "cmd/vusk/options.h"
#include "cmd/vusk/printer.h"
#include "cmd/vusk/remote.h"
#include "local/backend.h"
#include "local/folders.h"
#include "local/process.h"
#include "local/session.h"
#include "sandbox/tools.h"

using namespace pelmora;
using agent::kLocalUserID;

namespace {

const char* kUsage = "usage:\n  vusk exec \"prompt\"\n  vusk app-server [--listen addr] [--origins list]\n";

using base::EnvValue;

// The signal context: it ends at the first interrupt or terminate signal;
// later ones are absorbed. Stop ends its thread.
class Signals {
 public:
  Signals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    thread_ = std::thread([this, cancel = cancel] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (stop_) return;
        cancel();
      }
    });
  }
  ~Signals() { Stop(); }
  const base::Ctx& ctx() const { return ctx_; }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    pthread_kill(thread_.native_handle(), SIGTERM);  // blocked everywhere: only sigwait takes it
    thread_.join();
  }

 private:
  sigset_t set_;
  base::Ctx ctx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How long the end of the program waits for turns and tasks to finish.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// The hosted service endpoint (deployment setting); PELMORA_API replaces it.
const char* kHostedAPI = "https://api.pelmora.app";
// The hosted preview domain (deployment setting); PREVIEW_DOMAIN replaces it.
const char* kHostedPreviewDomain = "preview.pelmora.app";

std::string envOr(const char* name, const std::string& fallback) {
  std::string v = EnvValue(name);
  return v.empty() ? fallback : v;
}

// Everything the process holds, made once before the command runs.
struct Built {
  std::shared_ptr<agent::InMemoryStore> store;
  std::shared_ptr<local::Session> session;
  std::shared_ptr<local::Folders> folders;
  std::shared_ptr<vusk::Host> host;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<sandbox::RemoteEnv> remote;  // remote mode only
  base::Error err;
};

Built newAgent() {
  Built b;
  b.store = agent::NewInMemoryStore();
  auto session = local::NewSession(envOr("PELMORA_API", kHostedAPI));
  if (session.err) {
    b.err = session.err;
    return b;
  }
  b.session = session.value;
  b.folders = std::make_shared<local::Folders>();
  b.host = std::make_shared<vusk::Host>(b.session, b.folders);

  agent::Options o;
  // Tests cross the cap of one answer with a few megabytes.
  if (long long cap = std::atoll(EnvValue("PELMORA_TEST_ANSWER_CAP").c_str()); cap > 0)
    o.max_answer = static_cast<size_t>(cap);
  o.target = "local";
  o.store = b.store;
  o.blobs = b.store;
  o.memory = agent::NewMemoryBank();
  o.model = std::make_shared<replay::Model>();
  o.tools = replay::Tools();
  o.pricing = agent::NewPricingSource(EnvValue("PELMORA_PRICING"));
  if (EnvValue("PELMORA_REPLAY").empty()) {
    deepseek::Config cfg;
    std::string baseURL = EnvValue("DEEPSEEK_BASE_URL");
    cfg.model = EnvValue("DEEPSEEK_MODEL");
    std::string key = base::TrimSpace(EnvValue("DEEPSEEK_API_KEY"));
    cfg.web_tools = true;
    if (!key.empty()) {
      cfg.base_url = baseURL;
      cfg.api_key = key;
    } else {
      cfg.base_url = b.session->API() + "/v1/llm";
      std::shared_ptr<local::Session> s = b.session;
      cfg.token = [s](const base::Ctx& c) { return s->Token(c); };
      cfg.renew = [s](const base::Ctx& c, const std::string& rejected) { return s->Renew(c, rejected); };
    }
    o.model = deepseek::New(std::move(cfg));
    o.sub_agents = true;
    o.tools.clear();
    sandbox::Register(o.tools, b.host->localEnv());
    vusk::Host* host = b.host.get();
    o.system = [host](const agent::Thread& t) { return host->system(t); };
  }
  // Remote mode: both sandbox settings given. The tools and the prompt change
  // only in normal mode; replay mode keeps its own.
  std::string sandboxURL = EnvValue("SANDBOX_URL"), sandboxToken = EnvValue("SANDBOX_TOKEN");
  if (!sandboxURL.empty() && !sandboxToken.empty()) {
    std::string secret = EnvValue("PELMORA_SECRET");
    if (secret.empty()) {
      b.err = base::NewError("remote mode needs PELMORA_SECRET (the key of sandbox identifiers)");
      return b;
    }
    auto remote =
        sandbox::NewRemoteEnv(sandboxURL, sandboxToken, secret, envOr("PREVIEW_DOMAIN", kHostedPreviewDomain));
    if (remote.err) {
      b.err = remote.err;
      return b;
    }
    b.remote = remote.value;
    b.remote->git_email = envOr("PELMORA_GIT_EMAIL", sandbox::kDefaultGitEmail);
    if (o.sub_agents) {
      o.tools.clear();
      sandbox::Register(o.tools, b.remote);
      o.system = vusk::RemoteSystem;
    }
    base::LogInfo("sandbox attached", {{"url", sandboxURL}});
  }
  b.agent = agent::New(std::move(o));
  b.host->SetAgent(b.agent);
  b.host->restoreFolders();
  return b;
}

base::Error execTurn(const base::Ctx& sig, agent::Agent& a, const std::string& prompt) {
  if (base::TrimSpace(prompt).empty()) return base::NewError("prompt is empty");
  agent::NewThread nt;
  auto th = a.CreateThread(kLocalUserID, nt);
  if (th.err) return th.err;
  agent::TurnInput in;
  in.text = prompt;
  auto turn = a.StartTurn(kLocalUserID, th.value.id, in);
  if (turn.err) return turn.err;
  std::string turnID = turn.value.id;
  agent::Agent* ap = &a;
  uint64_t watch = sig->Done()->OnFire([ap, turnID] { (void)ap->Interrupt(kLocalUserID, turnID); });
  struct Unwatch {
    const base::Ctx& sig;
    uint64_t id;
    ~Unwatch() { sig->Done()->Remove(id); }
  } unwatch{sig, watch};
  return agent::Follow(base::Background(), *a.options().store, kLocalUserID, turnID, 0, std::chrono::seconds(60),
                       [](const agent::Event* e) -> base::Error {
                         if (!e) return nullptr;
                         std::string s = vusk::PrintEvent(*e);
                         if (!s.empty()) {
                           std::fwrite(s.data(), 1, s.size(), stdout);
                           std::fflush(stdout);
                         }
                         return nullptr;
                       });
}

base::Error appServer(const base::Ctx& sig, const Built& b, const std::vector<std::string>& args,
                      std::shared_ptr<agent::AppServer>& served) {
  auto parsed = vusk::ParseAppServerOptions(args);
  if (parsed.err) {
    std::fputs(parsed.diagnostics.c_str(), stderr);
    return parsed.err;
  }
  if (!parsed.options.listen.empty()) {
    vusk::HTTPSettings hs;
    hs.token = EnvValue("PELMORA_HTTP_TOKEN");
    if (long long ms = std::atoll(EnvValue("PELMORA_TEST_PING_MS").c_str()); ms > 0)
      hs.ping = std::chrono::milliseconds(ms);
    if (long long ms = std::atoll(EnvValue("PELMORA_TEST_BODY_IDLE_MS").c_str()); ms > 0)
      hs.body_idle = std::chrono::milliseconds(ms);
    if (long long ms = std::atoll(EnvValue("PELMORA_TEST_IDLE_THREAD_MS").c_str()); ms > 0)
      hs.idle_thread = std::chrono::milliseconds(ms);
    hs.remote = b.remote;
    return vusk::ServeHTTP(sig, b.agent, parsed.options, hs);
  }
  auto srv = std::make_shared<agent::AppServer>(b.agent, agent::FdWriter(STDOUT_FILENO), true);
  served = srv;
  b.host->AddMethods(*srv);
  return srv->Serve(sig, STDIN_FILENO);
}

// Ends every turn, task and subscription within the grace period, then the
// background jobs (normal end only) and the running commands. Returns false
// when something did not end in time; the caller must then not run static
// destructors.
bool shutdown(const Built& b, const std::shared_ptr<agent::AppServer>& srv, int code) {
  const bool normal = code == 0;
  bool clean = true;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  // A subscriber's write can block on a peer that stopped reading: the whole
  // end is bounded, not only the wait for the engine's tasks.
  std::thread watchdog([&] {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, kShutdownGrace + std::chrono::seconds(1), [&] { return finished; })) {
      base::LogWarn("vusk shutdown", {{"err", "did not end in time"}});
      local::KillRunningProcesses();
      std::fflush(stdout);
      _exit(code);
    }
  });
  if (b.agent) clean = b.agent->Shutdown(kShutdownGrace).empty();
  if (srv) srv->Close();
  if (b.store) b.store->Close();
  if (normal) local::StopJobs();
  local::KillRunningProcesses();
  {
    std::lock_guard g(mu);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  return clean;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  // Every outgoing HTTP client of the process goes through these proxies.
  base::SetProxySettings(base::ProxySettingsFromEnvironment());
  Signals signals;
  const base::Ctx& sig = signals.ctx();
  Built b = newAgent();
  std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  std::shared_ptr<agent::AppServer> srv;
  base::Error err = b.err;
  int code = 0;
  if (err) {
    code = 1;
  } else if (cmd == "exec") {
    err = execTurn(sig, *b.agent, base::JoinStrings(rest, " "));
  } else if (cmd == "app-server") {
    err = appServer(sig, b, rest, srv);
  } else {
    std::fputs(kUsage, stderr);
    code = 2;
  }
  if (err) {
    base::LogError("vusk", {{"err", base::Text(err)}});
    code = 1;
  }
  bool clean = shutdown(b, srv, code);
  std::fflush(stdout);
  signals.Stop();
  // A task that outlived the grace period, or the watcher of a background job
  // left running (an end with an error), must not meet static destructors.
  if (!clean || local::WatchedJobs() > 0) _exit(code);
  return code;
}
