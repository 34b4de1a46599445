// The HTTP API of the agent: threads, projects, turns with their event
// stream, image attachments and memory files under /v1/. The handlers call the
// same agent and store operations as the line protocol; the transport keeps
// its own rules (strict bodies, 404 for a missing parent, 204 replies).
//
// Every route runs behind the authenticator: a refusal is 401 unauthorized.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/engine.h"
#include "httpx/httpx.h"

namespace pelmora::agent {

// Takes a request, gives its user id or an error.
using Authenticate = std::function<Result<std::string>(const httpx::Request&)>;
// Every request acts for the local user.
Result<std::string> LocalAuth(const httpx::Request&);

extern const Error ErrHTTPThreadBusy;   // 409 thread_busy
extern const Error ErrFileTooLarge;     // 413 file_too_large
extern const Error ErrUnsupportedFile;  // 415 unsupported_file

inline constexpr size_t kMaxTurnBody = 1u << 20;
inline constexpr size_t kMaxUploadBody = 11u << 20;
inline constexpr size_t kMaxUploadFile = 10u << 20;

struct HTTPOptions {
  std::chrono::milliseconds ping{15000};  // ": ping" period of event streams
};

// Engine and store errors as HTTP errors (through wrapping).
Error mapErr(const Error& err);

class HTTPHandler : public std::enable_shared_from_this<HTTPHandler> {
 public:
  HTTPHandler(std::shared_ptr<Agent> agent, Authenticate auth, HTTPOptions opts = {});
  // Adds the thread, project, turn and attachment routes, then the memory routes.
  void Register(httpx::Router& mux);

 private:
  using Authed = std::function<Error(httpx::ResponseWriter&, httpx::Request&, const std::string& user)>;
  httpx::Handler authed(Authed fn);
  Error events(httpx::ResponseWriter& w, httpx::Request& r, const std::string& user);
  Error upload(httpx::ResponseWriter& w, httpx::Request& r, const std::string& user);
  Error download(httpx::ResponseWriter& w, httpx::Request& r, const std::string& user);

  std::shared_ptr<Agent> agent_;
  Authenticate auth_;
  HTTPOptions opts_;
};

std::shared_ptr<HTTPHandler> NewHTTPHandler(std::shared_ptr<Agent> agent, Authenticate auth, HTTPOptions opts = {});

}  // namespace pelmora::agent
