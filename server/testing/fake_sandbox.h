// A fake of the remote sandbox service on 127.0.0.1: one folder per sandbox
// identifier under a temporary folder, commands run by bash in a private mount
// namespace (bubblewrap) that shows that folder as /workspace, streamed back
// as NDJSON, files read, written and listed; with switches for failures
// and stalled streams, and a terminal WebSocket (GET .../terminal?cols=&rows=).
// Requests need "Authorization: Bearer <token>".
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "testing/http_server.h"
#include "testing/tls.h"

namespace pelmora::testing {

class FakeSandbox {
 public:
  explicit FakeSandbox(std::string token = "sandbox-test-token");
  ~FakeSandbox();
  FakeSandbox(const FakeSandbox&) = delete;
  FakeSandbox& operator=(const FakeSandbox&) = delete;

  std::string URL() const { return server_.URL(); }
  // Also serves everything over TLS with this certificate, on another port of
  // 127.0.0.1; the https address with the given host name ("localhost" or an
  // address literal, for the certificate check).
  std::string ServeTLS(const TestCert& cert, const std::string& host = "localhost");
  // The TLS side, once ServeTLS was called.
  const TlsRelay* TLS() const { return tls_.get(); }
  const std::string& Token() const { return token_; }
  // The folder holding one folder per sandbox identifier.
  const std::string& Root() const { return dir_; }
  // The folder that holds the /workspace of a sandbox (created when missing).
  std::string Workspace(const std::string& id);
  // Every request so far, and the sandbox identifiers named in their paths.
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }
  std::set<std::string> SandboxIDs() const;

  // The next request answers this status and plain-text body.
  void FailNext(int status, std::string body);
  // Exec answers with an "error" line instead of running the command.
  void ExecError(std::string text);
  // File reads answer whole files of any size, instead of 413 over 4 MiB.
  void ServeLargeFiles(bool on);
  // Commands run without a /workspace folder (a broken sandbox).
  void NoWorkspace(bool on);
  // Exec sends one "out" line and then holds the stream open until the client leaves.
  void StallExec(bool on);
  // Fires each time a terminal ends; the close code its client sent (0: none).
  base::SignalPtr TerminalEnded() const;
  int TerminalCloseCode() const;
  // Fires when a stalled exec stream sees its client leave.
  base::SignalPtr StallEnded() const { return stall_ended_; }

 private:
  void handle(const ServerRequest& r, ResponseWriter& w);
  void exec(const std::string& root, const ServerRequest& r, ResponseWriter& w);
  // A WebSocket to bash on a pseudo-terminal in the sandbox: binary and text
  // messages are keystrokes, except the text {"type":"resize","cols":..,"rows":..};
  // output comes back as binary messages; bash's end closes the socket.
  void terminal(const std::string& root, const ServerRequest& r, ResponseWriter& w);
  static std::vector<std::string> sandboxed(const std::string& root, const std::string& dir, bool noWorkspace);
  static std::pair<std::vector<std::string>, std::vector<char*>> sandboxEnv();

  std::string token_;
  std::string dir_;
  mutable std::mutex mu_;
  int fail_status_ = 0;
  std::string fail_body_, exec_error_;
  bool stall_ = false;
  bool no_workspace_ = false;
  bool large_files_ = false;
  std::set<std::string> ids_;
  std::vector<pid_t> background_;
  base::SignalPtr stall_ended_ = base::NewSignal();
  base::SignalPtr terminal_ended_ = base::NewSignal();
  int terminal_close_ = 0;
  HttpServer server_;              // stops before the state above goes away
  std::unique_ptr<TlsRelay> tls_;  // in front of server_: stops first
};

}  // namespace pelmora::testing
