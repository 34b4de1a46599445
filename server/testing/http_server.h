// A threaded HTTP/1.1 server for tests, on 127.0.0.1 with an ephemeral port.
//
//   testing::HttpServer srv;
//   srv.Handle("POST", "/chat/completions", [](const testing::ServerRequest& r, testing::ResponseWriter& w) {
//     w.WriteHead(200, {{"Content-Type", "text/event-stream"}});   // chunked framing
//     w.Write("data: {}\n\n");                                      // sent and flushed at once
//     w.Stall();                                                    // until the client goes away
//   });
//   client.Do(ctx, {"POST", srv.URL() + "/chat/completions", ...});
//
// Each connection has its own thread; keep-alive is supported. Every request
// is recorded (unless Record(false)). The destructor stops everything, also handlers that stall.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"

namespace pelmora::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  HeaderList headers;
  std::string body;
  // The first value of the header (name matched without regard to case), or "".
  std::string Header(std::string_view name) const;
};

// How a response body is delimited when WriteHead gets no Content-Length.
enum class Framing { Chunked, CloseDelimited };

class ResponseWriter {
 public:
  // Sends the status line and headers. With a Content-Length header the body
  // is that long; otherwise it is chunked or ends when the connection closes.
  void WriteHead(int status, const HeaderList& headers = {}, Framing framing = Framing::Chunked);
  // Writes one body piece and flushes it; false when the client is gone.
  bool Write(std::string_view piece);
  // A whole response with Content-Length.
  void Send(int status, std::string_view body, std::string_view contentType = "application/json");
  // Blocks until the client disconnects, the signal fires (when given) or the
  // server stops. True when the signal fired.
  bool Stall(const base::SignalPtr& until = nullptr);
  // Resets the connection at once (no proper end of the body).
  void CloseAbruptly();
  bool HeadWritten() const { return head_written_; }
  // The connection's socket, for a handler that takes the connection over
  // (a protocol upgrade); after Detach the server writes nothing more on it
  // and closes it when the handler returns.
  int Socket() const { return fd_; }
  void Detach() {
    head_written_ = true;
    close_after_ = true;
  }

 private:
  friend class HttpServer;
  int fd_ = -1;
  int stop_fd_ = -1;
  bool head_written_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool broken_ = false;
  bool aborted_ = false;
  bool sendAll(std::string_view data);
};

using Handler = std::function<void(const ServerRequest&, ResponseWriter&)>;

class HttpServer {
 public:
  HttpServer();  // listens at once
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Registers a handler for an exact method and path (query ignored). An empty
  // method matches any method.
  void Handle(const std::string& method, const std::string& path, Handler h);
  // The handler for requests no other handler takes (default: 404).
  void HandleAll(Handler h);

  // "http://127.0.0.1:PORT".
  std::string URL() const;
  int Port() const { return port_; }
  // Every request received so far, in arrival order.
  std::vector<ServerRequest> Requests() const;
  // Off: requests are no longer recorded (for benchmarks of many large requests).
  void Record(bool on) { record_ = on; }
  // Connections from clients that are open now.
  size_t OpenConnections() const;
  // Stops accepting, ends every connection and joins every thread. Idempotent.
  void Close();

 private:
  void acceptLoop();
  void serve(int fd);
  Handler find(const ServerRequest& r);

  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  Handler fallback_;
  std::vector<ServerRequest> requests_;
  std::atomic<bool> record_{true};
  std::vector<std::thread> workers_;
  std::vector<int> conns_;
};

}  // namespace pelmora::testing
