// HTTP mode of `vusk app-server --listen ADDR`: the agent's HTTP API with its
// event streams, /healthz, the cross-origin layer and the request guard.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/engine.h"
#include "base/context.h"
#include "base/error.h"
#include "cmd/vusk/options.h"
#include "sandbox/tools.h"

namespace pelmora::vusk {

struct HTTPSettings {
  std::string token;                      // PELMORA_HTTP_TOKEN: required on a non-loopback address
  std::chrono::milliseconds ping{15000};  // PELMORA_TEST_PING_MS: the event streams' ping period
  // PELMORA_TEST_BODY_IDLE_MS: how long a request body may send nothing (or too little) before its
  // connection ends.
  std::chrono::milliseconds body_idle{30000};
  // PELMORA_TEST_IDLE_THREAD_MS: how long a request handler thread waits idle before it ends.
  std::chrono::milliseconds idle_thread{10000};
  std::shared_ptr<const sandbox::RemoteEnv> remote;  // remote mode: the sandbox routes are served too
};

// Serves until the signal context ends (then interrupts the running turns,
// lets the event streams end, all within a 5 s grace, and returns null); a listen failure or a non-loopback address
// without a token is the error.
base::Error ServeHTTP(const base::Ctx& sig, std::shared_ptr<agent::Agent> agent, const AppServerOptions& opts,
                      const HTTPSettings& settings);

}  // namespace pelmora::vusk
