// The HTTP/1.1 server core under the handlers of httpx.h.
//
//   auto srv = httpx::Server::Listen("127.0.0.1:0", handler);   // binds at once
//   if (srv.err) ...;
//   std::thread t([&] { srv.value->Serve(); });                 // until Shutdown
//   srv.value->Shutdown(std::chrono::seconds(5));
//
// Connections are kept alive; the request head (at most kMaxHeader bytes,
// every byte counted) must arrive within the header time limit, and a body
// that sends less than a minimum (16 KiB) within body_idle is dropped. The
// body is read only after body_limit has seen the request's head: a declared
// length over the limit, or any body of a request whose limit is 0, is
// refused at once (the handler sees Request::body_too_large and the
// connection closes after its reply), and the bodies being received hold at
// most max_pending_bodies bytes together, counted as they arrive (503
// beyond). A chunk line or a trailer over 4 KiB gets 400 at once. Malformed
// requests get 400 (an HTTP/1.1 head without Host or with two, too),
// oversized heads 431, a transfer coding other than chunked 501; an
// absolute-form target is taken with its authority as Host. No exception of
// the parser or of a handler ends the process.
//
// Each connection stays on one I/O thread. Each request's handler runs on a
// pooled thread of its own, so a handler may block (threads idle for a while
// end), except the quick ones the options name, which run on the I/O thread. A streamed reply
// (ResponseWriter::StartStream) uses chunked framing (unframed to an HTTP/1.0 client), ends its connection when it
// ends, and notices at once when the client goes away (the connection is watched for its end while the stream is open).
// HEAD is answered like GET without body; every reply carries Date.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "httpx/httpx.h"

namespace pelmora::httpx {

inline constexpr size_t kMaxHeader = 65536;

struct ServerOptions {
  std::chrono::milliseconds header_timeout{10000};
  // A body (or the discarded rest of a refused one) that sends nothing this long ends its connection.
  std::chrono::milliseconds body_idle{30000};
  // The body limit of a request, from its head (no body yet): 0 reads none.
  // Unset: max_body for every request.
  std::function<size_t(const Request&)> body_limit;
  // Bodies over their limit are cut (Request::body_too_large) and end their connection.
  size_t max_body = 11u << 20;
  // What all bodies still being received may hold together.
  size_t max_pending_bodies = 48u << 20;
  // Requests it names are answered on the I/O thread that read them, with no
  // hand-off to a handler thread and back: only for handlers that never
  // block (no files, no network, no lengthy work). Unset: none.
  std::function<bool(const Request&)> quick;
  // A handler thread idle this long ends (a few are kept).
  std::chrono::milliseconds idle_thread{10000};
  // Threads for the connections' I/O; 0: one per core.
  int io_threads = 0;
  // After a failed accept for want of descriptors, the pause before the next try.
  std::chrono::milliseconds accept_pause{100};
};

class Server {
 public:
  // Binds addr ("host:port", "[v6]:port" or ":port" for every interface).
  static base::Result<std::shared_ptr<Server>> Listen(const std::string& addr, Handler handler,
                                                      ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  int Port() const;
  // True when every address the listener took is a loopback address.
  bool Loopback() const;
  // Serves until Stop or Shutdown; returns null then.
  base::Error Serve();
  // Makes Serve return; connections go on until Shutdown. Safe from any thread.
  void Stop();
  // Stops accepting and ends idle connections, lets running handlers finish
  // and open streams end by themselves (their last pieces and their end
  // written) for up to grace, then ends every connection and returns. A
  // second call waits for the first to finish.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora::httpx
