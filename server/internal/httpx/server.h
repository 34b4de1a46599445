// The HTTP/1.1 server core under the handlers of httpx.h.
//
//   auto srv = httpx::Server::Listen("127.0.0.1:0", handler);   // binds at once
//   if (srv.err) ...;
//   std::thread t([&] { srv.value->Serve(); });                 // until Shutdown
//   srv.value->Shutdown(std::chrono::seconds(5));
//
// Connections are kept alive; the request headers must arrive within the
// header limit, nothing else has a time limit. Each request's handler runs on
// a pooled thread of its own, so a handler may block. A streamed reply
// (ResponseWriter::StartStream) uses chunked framing, ends its connection when
// it ends, and notices at once when the client goes away (the connection is
// watched for its end while the stream is open).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "httpx/httpx.h"

namespace pelmora::httpx {

struct ServerOptions {
  std::chrono::milliseconds header_timeout{10000};
  // Bodies over this are cut (Request::BodyTooLarge) and end their connection.
  size_t max_body = 11u << 20;
  int io_threads = 2;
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
  // Stops accepting, lets running handlers finish for up to grace, then ends
  // every connection (open streams included) and returns. A second call
  // waits for the first to finish.
  void Shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelmora::httpx
