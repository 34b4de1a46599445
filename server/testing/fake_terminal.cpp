// The fake sandbox's terminal: Beast's WebSocket on the test server's socket,
// bash on a pseudo-terminal inside the sandbox.
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json.h"
#include "base/text.h"
#include "testing/fake_sandbox.h"

// Serves a sandbox terminal by turning the upgrade request into a WebSocket on a duplicate of the
// connection's socket, starting an interactive bash with forkpty inside the sandbox command line,
// and relaying between them on a private io_context run on the handler's thread. Each Session
// completion handler holds the session alive, so ioc.run returns only after both read loops have
// stopped. Afterwards bash is killed and reaped, the client's close code is stored, and the
// current TerminalEnded signal is fired and replaced.
extern char** environ;

namespace pelmora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Missing, zero, negative or non-numeric values give the fallback, so "?cols=120&rows=0" yields
// 120 for cols and the fallback for rows.
int queryInt(const std::string& target, const std::string& key, int fallback) {
  auto q = target.find('?');
  if (q == std::string::npos) return fallback;
  for (auto& kv : base::Split(target.substr(q + 1), "&")) {
    auto eq = kv.find('=');
    if (eq != std::string::npos && kv.substr(0, eq) == key) {
      int v = std::atoi(kv.c_str() + eq + 1);
      return v > 0 ? v : fallback;
    }
  }
  return fallback;
}

// Both loops share closing, so only the first loop to end starts the close; close_code stays 0
// unless the client sent a close frame.
struct Session : std::enable_shared_from_this<Session> {
  websocket::stream<tcp::socket> ws;
  asio::posix::stream_descriptor pty;
  beast::flat_buffer in;
  char out[4096];
  bool closing = false;
  int close_code = 0;
  Session(websocket::stream<tcp::socket> w, asio::io_context& ioc, int master) : ws(std::move(w)), pty(ioc, master) {}

  void readSocket() {
    ws.async_read(in, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        // Closing the pty cancels the pending pty read, which then sees closing and sends no close
        // frame of its own.
        if (ec == websocket::error::closed) self->close_code = self->ws.reason().code;
        self->closing = true;
        beast::error_code e;
        self->pty.close(e);
        return;
      }
      std::string msg = beast::buffers_to_string(self->in.data());
      self->in.consume(self->in.size());
      // Only a text message that parses as a resize object changes the window; every other message
      // goes to bash as typed bytes.
      if (self->ws.got_text()) {
        auto j = base::Parse(msg);
        if (!j.err && j.value.is_object() && j.value.value("type", "") == "resize") {
          winsize ws{};
          ws.ws_col = static_cast<unsigned short>(j.value.value("cols", 80));
          ws.ws_row = static_cast<unsigned short>(j.value.value("rows", 24));
          ::ioctl(self->pty.native_handle(), TIOCSWINSZ, &ws);
          return self->readSocket();
        }
      }
      beast::error_code e;
      asio::write(self->pty, asio::buffer(msg), e);
      self->readSocket();
    });
  }

  void readPty() {
    // Each read of up to 4096 bytes becomes one binary message.
    pty.async_read_some(asio::buffer(out), [self = shared_from_this()](beast::error_code ec, size_t n) {
      if (ec) {  // bash ended (EIO) or the socket went away
        if (self->closing) return;
        self->closing = true;
        return self->ws.async_close(websocket::close_code::normal, [self](beast::error_code) {});
      }
      self->ws.binary(true);
      beast::error_code e;
      self->ws.write(asio::buffer(self->out, n), e);
      if (e) return;
      self->readPty();
    });
  }
};

}  // namespace

void FakeSandbox::terminal(const std::string& root, const ServerRequest& r, ResponseWriter& w) {
  if (!base::EqualFoldASCII(r.Header("Upgrade"), "websocket")) return w.Send(400, "websocket expected", "text/plain");
  http::request<http::empty_body> req;
  req.method(http::verb::get);
  req.target(r.target);
  req.version(11);
  for (const auto& [k, v] : r.headers) req.insert(k, v);

  asio::io_context ioc;
  beast::error_code ec;
  tcp::socket sock(ioc);
  // The asio socket owns the duplicate and closes it, separately from the descriptor the server
  // closes.
  sock.assign(tcp::v4(), ::dup(w.Socket()), ec);
  if (ec) return w.Send(500, "cannot take the socket", "text/plain");
  w.Detach();
  websocket::stream<tcp::socket> ws(std::move(sock));
  ws.accept(req, ec);
  if (ec) return;

  bool noWorkspace;
  {
    std::lock_guard g(mu_);
    noWorkspace = no_workspace_;
  }
  std::vector<std::string> args = sandboxed(root, root, noWorkspace);
  args.insert(args.end(), {"/bin/bash", "--norc", "--noprofile", "-i"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto envp = sandboxEnv();
  std::string term = "TERM=xterm-256color", ps1 = "PS1=$ ";
  // The terminating null is replaced by TERM and PS1 and then appended again, because execve needs
  // a null-ended list.
  envp.second.pop_back();
  envp.second.push_back(term.data());
  envp.second.push_back(ps1.data());
  envp.second.push_back(nullptr);
  winsize size{};
  size.ws_col = static_cast<unsigned short>(queryInt(r.target, "cols", 80));
  size.ws_row = static_cast<unsigned short>(queryInt(r.target, "rows", 24));
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return;
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.second.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  auto s = std::make_shared<Session>(std::move(ws), ioc, master);
  s->readSocket();
  s->readPty();
  // Blocks until neither loop has work pending.
  ioc.run();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  base::SignalPtr ended;
  {
    std::lock_guard g(mu_);
    terminal_close_ = s->close_code;
    ended = terminal_ended_;
    // Each terminal gets a fresh signal, so a signal taken earlier fires once for this end; it is
    // fired outside the lock.
    terminal_ended_ = base::NewSignal();
  }
  ended->Fire();
}

base::SignalPtr FakeSandbox::TerminalEnded() const {
  std::lock_guard g(mu_);
  return terminal_ended_;
}

int FakeSandbox::TerminalCloseCode() const {
  std::lock_guard g(mu_);
  return terminal_close_;
}

}  // namespace pelmora::testing
