// The HTTP client of the remote sandbox service: one persistent Linux sandbox
// per identifier, commands streamed back as NDJSON, files read and written as
// raw bytes. Every call is bounded only by its context, and cancelling the
// context ends it at once. Redirects are never followed.
#pragma once

#include <memory>
#include <string>

#include "base/httpclient.h"
#include "sandbox/backend.h"

namespace pelmora::sandbox {

// What the client's errors stand for, told apart with base::Is; the texts stay
// "sandbox unreachable: <cause>" and "sandbox <status>: <answer body>".
extern const Error ErrUnreachable;  // the service sent no answer at all
extern const Error ErrTooLarge;     // the service refused the file as too large (status 413)
extern const Error ErrRefused;      // the service refused the request's path (status 400)

class Client : public Backend {
 public:
  // baseURL must be https, or http on a loopback host, since every request
  // carries the bearer token. A trailing "/" is dropped.
  static Result<std::shared_ptr<Client>> New(const std::string& baseURL, const std::string& token);

  // POST /v1/sandboxes/{id}/exec; out gets every "out" piece as its line arrives.
  Result<int> Exec(const Ctx& ctx, const std::string& sandbox, const ExecRequest& req, const OutFn& out) override;
  // GET /v1/sandboxes/{id}/ls?path=...
  Result<Listing> List(const Ctx& ctx, const std::string& sandbox, const std::string& path) override;
  // GET /v1/sandboxes/{id}/file?path=...; at most kReadLimit bytes.
  Result<std::string> ReadFile(const Ctx& ctx, const std::string& sandbox, const std::string& path) override;
  // PUT /v1/sandboxes/{id}/file?path=... with the bytes as the body.
  Result<WriteResult> WriteFile(const Ctx& ctx, const std::string& sandbox, const std::string& path,
                                const std::string& data) override;

  const std::string& BaseURL() const { return base_url_; }
  // The bearer token (for the terminal proxy); never log it.
  const std::string& Token() const { return token_; }

  Client(std::string baseURL, std::string token);

 private:
  // Sends one request; the body of a success answer goes to onBody piece by piece.
  Error send(const Ctx& ctx, const std::string& method, const std::string& path, const std::string& body,
             const base::BodyFn& onBody);
  std::string base_url_, token_;
  std::unique_ptr<base::HttpClient> http_;
};

// The service takes a command as JSON text: a command that is not valid
// UTF-8 (a file name of other bytes in it) is sent as an ASCII one that
// rebuilds the same bytes with printf and runs them with eval. Any other
// command is unchanged.
std::string ASCIICommand(const std::string& command);

// A text encoded as one URL query component (spaces as "+").
std::string QueryEscape(const std::string& s);

}  // namespace pelmora::sandbox
