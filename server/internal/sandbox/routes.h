// The sandbox HTTP API, apart from its transport: browse and edit the files
// of a thread's sandbox, review its changes with git, stage and commit, and
// hand out one-use terminal tickets. Each operation works on a sandbox
// identifier (withSandbox has mapped the thread to it) and answers a Reply or
// an error that carries the route's wire code (httpx::CodeStatus gives its status).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/httpapi.h"
#include "agent/records.h"
#include "httpx/httpx.h"
#include "sandbox/connwatch.h"
#include "sandbox/tools.h"

namespace pelmora::sandbox {

struct Reply {
  int status = 200;
  std::string content_type;  // empty: no body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A path of the create, move, delete and stage routes, relative to
// /workspace; invalid_path when it leaves the workspace or names it. Paths
// typed for create, move and delete lose surrounding white space; the stage
// route's are names from the diff answer and keep every byte (trim false).
Result<std::string> cleanPath(const std::string& path, bool trim = true);

// Looks a thread up for a user; the store's not-found error when there is none.
using ThreadLookup = std::function<Result<agent::Thread>(const std::string& user, const std::string& id)>;

inline constexpr size_t kMaxBody = 65536;
inline constexpr size_t kMaxStagePaths = 500;
inline constexpr size_t kMaxCommitMessage = 4000;
inline constexpr auto kTicketLife = std::chrono::seconds(30);
// Connecting to the service's terminal and its WebSocket handshake, together.
inline constexpr auto kTerminalOpenLimit = std::chrono::seconds(10);
// Listing, reading and writing a file in the sandbox.
inline constexpr auto kFileLimit = std::chrono::seconds(60);
// Requests toward the service at one time; more answer sandbox_unavailable.
inline constexpr int kMaxInFlight = 64;

class SandboxRoutes {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  SandboxRoutes(std::shared_ptr<const RemoteEnv> env, ThreadLookup threads, Clock now = nullptr);

  const RemoteEnv& env() const { return *env_; }

  // Ends every request toward the service and every terminal at once, and
  // makes later ones end at once too: the server stops.
  void Stop() { stopped_->Fire(); }
  const base::SignalPtr& stopped() const { return stopped_; }

  // One request toward the service, from Begin until it goes: its context
  // ends with the request's, when the client goes away (its connection's
  // socket is watched, when there is one; a client that only half-closed
  // stays, see ConnWatch) and when the routes stop.
  class Call {
   public:
    ~Call();
    const Ctx& ctx() const { return ctx_; }

   private:
    friend class SandboxRoutes;
    Call() = default;
    SandboxRoutes* routes_ = nullptr;
    Ctx ctx_;
    base::CancelFunc cancel_;
    uint64_t stop_reg_ = 0, watch_ = 0;
  };
  // Null when kMaxInFlight calls are running. interim: the client takes an
  // interim answer (HTTP/1.1), and nothing else writes to the socket while
  // the call lives.
  std::unique_ptr<Call> Begin(const Ctx& ctx, int socket, bool interim = false);

  // The sandbox of a user's thread (a sub-agent reaches its lead's); not_found
  // for a thread that is missing or another user's.
  Result<std::string> withSandbox(const std::string& user, const std::string& threadID) const;

  Result<Reply> list(const Ctx& ctx, const std::string& sandbox, const std::string& path) const;
  Result<Reply> readFile(const Ctx& ctx, const std::string& sandbox, const std::string& path) const;
  // body holds what the request carried, read up to kReadLimit bytes.
  Result<Reply> writeFile(const Ctx& ctx, const std::string& sandbox, const std::string& path,
                          const std::string& body) const;
  // The JSON bodies of the routes, as sent.
  Result<Reply> create(const Ctx& ctx, const std::string& sandbox, const std::string& body) const;
  Result<Reply> move(const Ctx& ctx, const std::string& sandbox, const std::string& body) const;
  Result<Reply> remove(const Ctx& ctx, const std::string& sandbox, const std::string& body) const;
  Result<Reply> diff(const Ctx& ctx, const std::string& sandbox, const std::string& mode, const std::string& ref,
                     const std::string& to) const;
  Result<Reply> stage(const Ctx& ctx, const std::string& sandbox, const std::string& body) const;
  Result<Reply> commit(const Ctx& ctx, const std::string& sandbox, const std::string& body) const;

  // A fresh ticket for a terminal in the sandbox, valid once within kTicketLife.
  Reply openTerminal(const std::string& sandbox);
  // The ticket's sandbox when it is valid; removes it in every case.
  std::optional<std::string> take(const std::string& ticket);

 private:
  // Runs a file script in the sandbox: 0 success, 44 not_found, 45 file_exists, else fs_failed.
  Result<Reply> runFile(const Ctx& ctx, const std::string& sandbox, const std::string& body,
                        const std::vector<std::string>& args) const;
  struct Ran {
    int code = -1;
    std::string out;
  };
  Result<Ran> exec(const Ctx& ctx, const std::string& sandbox, const std::string& command, int seconds) const;

  std::shared_ptr<const RemoteEnv> env_;
  ThreadLookup threads_;
  Clock now_;
  base::SignalPtr stopped_ = base::NewSignal();
  ConnWatch watch_;
  std::atomic<int> in_flight_{0};
  struct Ticket {
    std::string sandbox;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mu_;  // guards tickets_ only, never held across a call to the service
  std::map<std::string, Ticket> tickets_;
};

// Authenticates a request and gives its user, or an error (answered unauthorized).
using agent::Authenticate;

// Mounts the sandbox routes, in their order, on mux; each but the terminal
// itself authenticates and maps the thread to its sandbox first.
void RegisterRoutes(httpx::Router& mux, std::shared_ptr<SandboxRoutes> routes, Authenticate auth);

// GET /v1/terminal/{ticket}: the ticket is the permission. Upgrades the
// request to a WebSocket and passes every message and the close through to
// the service's terminal of the ticket's sandbox (only cols and rows of the
// query go along; Authorization carries the service token; Cookie and Origin
// stay behind). Failures answer plain texts: 401 "invalid or expired ticket",
// 501 "terminal needs a remote sandbox", 500 "sandbox misconfigured",
// 502 "sandbox unreachable" (also when the service has not answered the
// WebSocket handshake within kTerminalOpenLimit). The terminal ends when
// either side ends it, when the request's context ends or when the routes stop.
void ServeTerminal(httpx::ResponseWriter& w, httpx::Request& r, SandboxRoutes& routes);

}  // namespace pelmora::sandbox
