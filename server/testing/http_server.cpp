/*
 * Runs a small HTTP/1.1 server on an ephemeral loopback port: an acceptor thread starts one worker
 * thread per connection, and each worker reads requests in a keep-alive loop, picks a handler and
 * lets it answer through a ResponseWriter. The writer frames the body with Content-Length, chunks
 * or a closing connection. One stop pipe is watched by every poll, so Close wakes the acceptor and
 * all workers at once and then joins them.
 */
#include "testing/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/text.h"

namespace pelmora::testing {

namespace {

// Caps the bytes buffered while searching for a line end and the total size of the header lines.
constexpr size_t kMaxHead = 1 << 20;

// Unlisted codes still get a well-formed status line with the text "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Reads more bytes into buf; false on end of stream, error or server stop.
bool readMore(int fd, int stopFd, std::string& buf) {
  // Close writes one byte to the stop pipe and nothing reads it, so the pipe stays readable and
  // every worker polling here sees the stop.
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The stop is checked first, so unread client data is ignored once the server stops.
    if (p[1].revents) return false;
    if (p[0].revents) {
      char tmp[16384];
      ssize_t r = ::recv(fd, tmp, sizeof tmp, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      buf.append(tmp, static_cast<size_t>(r));
      return true;
    }
  }
}

// Reads through "\r\n" at or after from; returns the line (without it), or false.
bool readLine(int fd, int stopFd, std::string& buf, std::string& line) {
  for (;;) {
    // buf carries leftover bytes between lines and between pipelined requests on one connection.
    auto pos = buf.find("\r\n");
    if (pos != std::string::npos) {
      line = buf.substr(0, pos);
      buf.erase(0, pos + 2);
      return true;
    }
    if (buf.size() > kMaxHead || !readMore(fd, stopFd, buf)) return false;
  }
}

// Bytes beyond n stay in buf for the next request.
bool readExact(int fd, int stopFd, std::string& buf, size_t n, std::string& out) {
  while (buf.size() < n)
    if (!readMore(fd, stopFd, buf)) return false;
  out.append(buf, 0, n);
  buf.erase(0, n);
  return true;
}

// Reads one request; false when the connection ended or the request is malformed.
bool readRequest(int fd, int stopFd, std::string& buf, ServerRequest& req) {
  std::string line;
  // Blank lines before the request line are skipped.
  do {
    if (!readLine(fd, stopFd, buf, line)) return false;
  } while (line.empty());
  // Splits at the first and last space: "GET /a?b=1 HTTP/1.1" gives method GET, target "/a?b=1"
  // and path "/a"; a line with fewer than two spaces is rejected.
  auto s1 = line.find(' ');
  auto s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return false;
  req.method = line.substr(0, s1);
  req.target = line.substr(s1 + 1, s2 - s1 - 1);
  req.path = req.target.substr(0, req.target.find('?'));
  size_t headBytes = 0;
  for (;;) {
    if (!readLine(fd, stopFd, buf, line)) return false;
    if (line.empty()) break;
    headBytes += line.size();
    if (headBytes > kMaxHead) return false;
    auto c = line.find(':');
    if (c == std::string::npos) continue;
    // Lines without a colon are dropped; repeated headers are kept in order.
    req.headers.emplace_back(line.substr(0, c), base::TrimSpace(line.substr(c + 1)));
  }
  // A chunked body takes precedence over Content-Length.
  if (base::ToLowerASCII(req.Header("Transfer-Encoding")).find("chunked") != std::string::npos) {
    for (;;) {
      if (!readLine(fd, stopFd, buf, line)) return false;
      // Chunk sizes are hexadecimal, so "1a" is 26 bytes; size 0 ends the body, after which
      // trailer lines are skipped up to the empty line.
      size_t n = std::strtoul(line.c_str(), nullptr, 16);
      if (n == 0) {
        do {
          if (!readLine(fd, stopFd, buf, line)) return false;
        } while (!line.empty());
        break;
      }
      if (!readExact(fd, stopFd, buf, n, req.body)) return false;
      std::string crlf;
      if (!readExact(fd, stopFd, buf, 2, crlf)) return false;
    }
  } else if (std::string cl = req.Header("Content-Length"); !cl.empty()) {
    size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    if (!readExact(fd, stopFd, buf, n, req.body)) return false;
  }
  return true;
}

}  // namespace

// Case-insensitive, first match wins; an absent header reads as an empty string.
std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFoldASCII(k, name)) return v;
  return {};
}

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; once broken or
// aborted, every later send returns false.
bool ResponseWriter::sendAll(std::string_view data) {
  if (broken_ || aborted_) return false;
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      broken_ = true;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Only the first call counts. Without a Content-Length header, the body is either chunked or ends
// when the connection closes, which also ends keep-alive.
void ResponseWriter::WriteHead(int status, const HeaderList& headers, Framing framing) {
  if (head_written_) return;
  head_written_ = true;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, "Content-Length")) hasLength = true;
    if (base::EqualFoldASCII(k, "Connection") && base::EqualFoldASCII(v, "close")) close_after_ = true;
    head += k + ": " + v + "\r\n";
  }
  if (!hasLength) {
    if (framing == Framing::Chunked) {
      chunked_ = true;
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      close_after_ = true;
      head += "Connection: close\r\n";
    }
  }
  head += "\r\n";
  sendAll(head);
}

bool ResponseWriter::Write(std::string_view piece) {
  if (!head_written_) WriteHead(200);
  // An empty piece is not sent, because in chunked framing a zero-size chunk would end the body.
  if (piece.empty()) return !broken_ && !aborted_;
  if (!chunked_) return sendAll(piece);
  char size[32];
  // A 300-byte piece is framed as "12c\r\n", the bytes, then "\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  std::string frame = size;
  frame.append(piece);
  frame += "\r\n";
  return sendAll(frame);
}

// Always sends Content-Length, so the connection can stay open for the next request.
void ResponseWriter::Send(int status, std::string_view body, std::string_view contentType) {
  HeaderList h;
  if (!contentType.empty()) h.emplace_back("Content-Type", std::string(contentType));
  h.emplace_back("Content-Length", std::to_string(body.size()));
  WriteHead(status, h);
  sendAll(body);
}

// Waits until the signal fires, the server stops, or the client hangs up; bytes the client sends
// meanwhile are discarded. Returns true only when the signal fired.
bool ResponseWriter::Stall(const base::SignalPtr& untilRef) {
  const base::SignalPtr until = untilRef;  // kept alive while waiting
  int sigPipe[2] = {-1, -1};
  uint64_t reg = 0;
  // The callback writes under the mutex only while open is true, so a callback running during
  // teardown never writes to the closed pipe; the shared_ptr keeps the mutex alive for any copy of
  // the callback.
  struct Pipe {
    int w;
    std::mutex mu;
    bool open = true;
  };
  std::shared_ptr<Pipe> wake;
  if (until) {
    if (::pipe2(sigPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    wake = std::make_shared<Pipe>();
    wake->w = sigPipe[1];
    reg = until->OnFire([wake] {
      std::lock_guard g(wake->mu);
      if (wake->open) (void)!::write(wake->w, "x", 1);
    });
  }
  bool fired = false;
  for (;;) {
    pollfd p[3] = {{fd_, POLLIN | POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}, {sigPipe[0], POLLIN, 0}};
    // Without a signal the third entry is left out of the poll.
    int n = ::poll(p, until ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The fire is checked first, so a fire that coincides with a hangup still reports true.
    if (until && p[2].revents) {
      fired = true;
      break;
    }
    if (p[1].revents) break;
    if (p[0].revents & (POLLHUP | POLLERR | POLLRDHUP)) {
      broken_ = true;
      break;
    }
    if (p[0].revents & POLLIN) {
      char tmp[4096];
      ssize_t r = ::recv(fd_, tmp, sizeof tmp, 0);
      if (r <= 0) {
        broken_ = true;
        break;
      }
    }
  }
  if (until) {
    until->Remove(reg);
    {
      std::lock_guard g(wake->mu);
      wake->open = false;
    }
    ::close(sigPipe[0]);
    ::close(sigPipe[1]);
  }
  return fired;
}

void ResponseWriter::CloseAbruptly() {
  // A zero linger makes close reset the connection instead of ending it cleanly; aborted_ makes
  // serve skip both the final chunk and the shutdown.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  aborted_ = true;
}

HttpServer::HttpServer() {
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, once every descriptor it uses exists.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpServer::~HttpServer() { Close(); }

void HttpServer::Handle(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard g(mu_);
  handlers_[{method, path}] = std::move(h);
}

void HttpServer::HandleAll(Handler h) {
  std::lock_guard g(mu_);
  fallback_ = std::move(h);
}

std::string HttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<ServerRequest> HttpServer::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

// Looks up the exact method and path, then an entry for any method stored under "", then the
// fallback. The handler is copied out so it runs without the lock; an empty handler means 404.
Handler HttpServer::find(const ServerRequest& r) {
  std::lock_guard g(mu_);
  if (auto it = handlers_.find({r.method, r.path}); it != handlers_.end()) return it->second;
  if (auto it = handlers_.find({"", r.path}); it != handlers_.end()) return it->second;
  return fallback_;
}

void HttpServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents || stopping_) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // conns_ and workers_ change under mu_ so that Close sees a consistent list.
    std::lock_guard g(mu_);
    conns_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

size_t HttpServer::OpenConnections() const {
  std::lock_guard g(mu_);
  return conns_.size();
}

void HttpServer::serve(int fd) {
  std::string buf;
  bool abrupt = false;
  for (;;) {
    ServerRequest req;
    if (!readRequest(fd, stop_pipe_[0], buf, req)) break;
    if (record_) {
      std::lock_guard g(mu_);
      requests_.push_back(req);
    }
    ResponseWriter w;
    w.fd_ = fd;
    w.stop_fd_ = stop_pipe_[0];
    Handler h = find(req);
    try {
      if (h)
        h(req, w);
      else
        w.Send(404, "not found\n", "text/plain");
    } catch (...) {
      // Before the head is sent, a thrown handler becomes a 500; after it, the partial response
      // can only be aborted.
      if (!w.head_written_)
        w.Send(500, "handler failed\n", "text/plain");
      else
        w.aborted_ = true;
    }
    // A handler that wrote nothing answers an empty 200.
    if (!w.head_written_) w.WriteHead(200, {{"Content-Length", "0"}});
    if (stopping_) w.aborted_ = true;  // a response cut by the stop stays unfinished
    if (w.chunked_ && !w.aborted_) w.sendAll("0\r\n\r\n");
    abrupt = w.aborted_;
    // Keep-alive continues only while the response is complete and neither side asked to close.
    if (w.aborted_ || w.broken_ || w.close_after_ || base::EqualFoldASCII(req.Header("Connection"), "close")) break;
  }
  std::lock_guard g(mu_);
  for (auto it = conns_.begin(); it != conns_.end(); ++it)
    if (*it == fd) {
      conns_.erase(it);
      break;
    }
  // SHUT_WR lets the client see the end after the last response; it is skipped after an abort so
  // the connection is reset instead.
  if (!abrupt) ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void HttpServer::Close() {
  // Only the first call proceeds; the destructor calls it too.
  if (stopping_.exchange(true)) return;
  (void)!::write(stop_pipe_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard g(mu_);
    // Shutting down each open socket releases workers blocked in send or recv.
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    // Workers are joined outside the lock because each worker takes mu_ at the end of serve.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

}  // namespace pelmora::testing
