// vusk: the agent server. `vusk exec "prompt"` runs one turn in the console;
// `vusk app-server` serves the JSON line protocol on standard input and output.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/appserver.h"
#include "agent/engine.h"
#include "agent/replay/replay.h"
#include "agent/store.h"
#include "base/log.h"
#include "base/text.h"
#include "cmd/vusk/printer.h"

using namespace pelmora;
using agent::kLocalUserID;

namespace {

const char* kUsage = "usage:\n  vusk exec \"prompt\"\n  vusk app-server [--listen addr] [--origins list]\n";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Ends at the first interrupt or terminate signal; later ones are absorbed.
base::Ctx signalContext() {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread([cancel = cancel] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) cancel();
    }
  }).detach();
  return ctx;
}

struct Built {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<agent::MemoryStore> store;
};

Built newAgent() {
  Built b;
  b.store = agent::NewMemoryStore();
  agent::Options o;
  o.Target = "local";
  o.Store = b.store;
  o.Blobs = b.store;
  o.Model = std::make_shared<replay::Model>();
  o.Tools = replay::Tools();

  b.agent = agent::New(std::move(o));
  return b;
}

base::Error execTurn(const base::Ctx& sig, agent::Agent& a, const std::string& prompt) {
  if (base::TrimSpace(prompt).empty()) return base::NewError("prompt is empty");
  agent::NewThread nt;
  auto th = a.CreateThread(kLocalUserID, nt);
  if (th.err) return th.err;
  agent::TurnInput in;
  in.Text = prompt;
  auto turn = a.StartTurn(kLocalUserID, th.value.ID, in);
  if (turn.err) return turn.err;
  std::string turnID = turn.value.ID;
  agent::Agent* ap = &a;
  std::thread([sig, ap, turnID] {
    sig->Done()->Wait();
    ap->Interrupt(kLocalUserID, turnID);
  }).detach();
  return agent::Follow(base::Background(), *a.options().Store, kLocalUserID, turnID, 0, std::chrono::seconds(60),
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

base::Error appServer(const base::Ctx& sig, std::shared_ptr<agent::Agent> a, const std::vector<std::string>& args) {
  if (!args.empty()) return base::NewError("unsupported option: " + args[0]);
  auto srv = std::make_shared<agent::AppServer>(std::move(a), agent::FdWriter(STDOUT_FILENO));
  return srv->Serve(sig, STDIN_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  base::Ctx sig = signalContext();
  Built b = newAgent();
  std::string cmd = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  base::Error err;
  if (cmd == "exec") {
    err = execTurn(sig, *b.agent, base::JoinStrings(rest, " "));
  } else if (cmd == "app-server") {
    err = appServer(sig, b.agent, rest);
  } else {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (err) {
    base::LogError("vusk", {{"err", base::Text(err)}});
    std::fflush(stdout);
    _exit(1);
  }
  std::fflush(stdout);
  _exit(0);
}
