#include "httpx/server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <mutex>
#include <thread>

#include "base/log.h"
#include "testing/dial.h"
#include "testing/eventually.h"

using namespace pelmora;
using namespace pelmora::httpx;
using namespace std::chrono_literals;

namespace {

// A server with its Serve running on a thread of its own while it lives.
struct Running {
  std::shared_ptr<Server> srv;
  std::thread t;
  Running(Handler h, ServerOptions o) {
    auto l = Server::Listen("127.0.0.1:0", std::move(h), std::move(o));
    if (l.err) return;
    srv = l.value;
    t = std::thread([s = srv] { (void)s->Serve(); });
  }
  ~Running() {
    if (!srv) return;
    srv->Shutdown(5s);
    t.join();
  }
};

void sendAll(int fd, const std::string& s) {
  for (size_t at = 0; at < s.size();) {
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// Everything the server sends until it closes the connection (or the patience runs out).
std::string readUntilClosed(int fd) {
  std::string out;
  pelmora::testing::Eventually([&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return false;
    char b[65536];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return true;
    out.append(b, static_cast<size_t>(n));
    return false;
  });
  return out;
}

struct Reply {
  int status = 0;
  std::string path, body;  // path: the X-Path field
};

// The replies in text, one after the other; HEAD replies (by their X-Method) carry no body.
std::vector<Reply> parseReplies(std::string text) {
  std::vector<Reply> out;
  while (!text.empty()) {
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0) break;
    std::string head = text.substr(0, end + 2);
    text.erase(0, end + 4);
    Reply r;
    r.status = std::atoi(head.c_str() + 9);
    auto field = [&](const std::string& name) {
      size_t at = head.find("\r\n" + name + ": ");
      if (at == std::string::npos) return std::string();
      at += name.size() + 4;
      return head.substr(at, head.find("\r\n", at) - at);
    };
    r.path = field("X-Path");
    std::string len = field("Content-Length");
    size_t n = field("X-Method") == "HEAD" || len.empty() ? 0 : std::stoul(len);
    r.body = text.substr(0, n);
    text.erase(0, n);
    out.push_back(r);
  }
  return out;
}

}  // namespace

// Requests sent together on one connection, with and without bodies, some
// answered on the I/O thread and some on handler threads, get their replies
// in order, each logged once it is sent.
TEST(Server, KeepAliveRequestsAreAnsweredInOrder) {
  std::mutex mu;
  std::vector<std::string> logged;
  base::SetLogSink([&](const std::string& line) {
    std::lock_guard g(mu);
    logged.push_back(line);
  });
  struct Restore {
    ~Restore() { base::SetLogSink(nullptr); }
  } restore;
  ServerOptions o;
  o.quick = [](const Request& r) { return r.path.starts_with("/quick/"); };
  Running s(Log([](ResponseWriter& w, Request& r) {
              w.Header().Set("X-Path", r.path);
              w.Header().Set("X-Method", r.method);
              if (r.path.ends_with("/empty")) return w.WriteHeader(204);
              w.WriteHeader(r.body.empty() ? 200 : 201);
              w.Write(r.method + " " + r.path + " [" + r.body + "]");
            }),
            o);
  ASSERT_TRUE(s.srv);
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string big(100000, 'b');  // more than one read of the server
  struct Sent {
    std::string request, path;
    int status;
    std::string body;
  };
  const Sent sent[] = {
      {"GET /quick/a HTTP/1.1\r\n" + host + "\r\n", "/quick/a", 200, "GET /quick/a []"},
      {"POST /pooled/b HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", "/pooled/b", 201, "POST /pooled/b [abc]"},
      {"POST /quick/c HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
       "/quick/c", 201, "POST /quick/c [hello]"},
      {"HEAD /pooled/d HTTP/1.1\r\n" + host + "\r\n", "/pooled/d", 200, ""},
      {"GET /quick/empty HTTP/1.1\r\n" + host + "\r\n", "/quick/empty", 204, ""},
      {"PUT /pooled/f HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n" + big, "/pooled/f", 201,
       "PUT /pooled/f [" + big + "]"},
      {"GET /quick/g HTTP/1.1\r\n" + host + "\r\n", "/quick/g", 200, "GET /quick/g []"},
      {"GET /pooled/h HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "/pooled/h", 200, "GET /pooled/h []"},
  };
  std::string all;
  for (const auto& c : sent) all += c.request;
  int fd = pelmora::testing::DialLoopback(s.srv->Port());
  ASSERT_GE(fd, 0);
  std::thread writer([&] { sendAll(fd, all); });  // the replies are read meanwhile
  auto replies = parseReplies(readUntilClosed(fd));
  writer.join();
  ::close(fd);
  ASSERT_EQ(replies.size(), std::size(sent));
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(sent[i].path);
    EXPECT_EQ(replies[i].path, sent[i].path);
    EXPECT_EQ(replies[i].status, sent[i].status);
    EXPECT_EQ(replies[i].body, sent[i].body);
  }
  // Each request's record, with its status.
  EXPECT_TRUE(pelmora::testing::Eventually([&] {
    std::lock_guard g(mu);
    return logged.size() >= std::size(sent);
  }));
  std::lock_guard g(mu);
  for (const auto& c : sent) {
    std::string want = "path=" + c.path + " status=" + std::to_string(c.status) + " ms=";
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [&](const std::string& l) { return l.find(want) != std::string::npos; }),
              1)
        << want;
  }
}

// The head time limit counts from the head's start (bytes trickling in do not
// extend it) and also bounds a kept-alive connection waiting for its next
// request; the body limit is of silence (a body that keeps sending outlives
// the head's limit). Connections end without a reply when their limit passes.
TEST(Server, TimeLimitsOfHeadsAndBodies) {
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    std::string name;
    std::chrono::milliseconds header, body;
    std::string first;  // a request answered before the connection waits (empty: none), its body "ok " and ...
    std::string first_body;
    std::string trickle;  // sent a byte at a time until the connection ends
    std::string silent;   // sent at once, then nothing
  };
  const Case cases[] = {
      {"a head trickling", 300ms, 600s, "", "", "GET /x HTTP/1.1\r\nX-Long: " + std::string(100000, 'a'), ""},
      {"idle after a request", 300ms, 600s, "GET /x HTTP/1.1\r\n" + host + "\r\n", "", "", ""},
      {"idle after a request with a body", 300ms, 600s, "POST /x HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi",
       "hi", "", ""},
      {"a body silent", 600s, 300ms, "", "", "", "POST /x HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabc"},
      {"a body silent after a request", 600s, 300ms, "GET /x HTTP/1.1\r\n" + host + "\r\n", "", "",
       "POST /x HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.header_timeout = c.header;
    o.body_idle = c.body;
    Running s([](ResponseWriter& w, Request& r) { w.Write("ok " + r.body); }, o);
    ASSERT_TRUE(s.srv);
    int fd = pelmora::testing::DialLoopback(s.srv->Port());
    ASSERT_GE(fd, 0);
    if (!c.first.empty()) {
      sendAll(fd, c.first);
      std::string got;
      ASSERT_TRUE(pelmora::testing::Eventually([&] {
        char b[4096];
        ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
        if (n > 0) got.append(b, static_cast<size_t>(n));
        return got.ends_with("\r\n\r\nok " + c.first_body);
      })) << got;
    }
    sendAll(fd, c.silent);
    // One byte per 20 ms (the rest of the head would last 2,000 s) until the server hangs up.
    size_t at = 0;
    std::string rest;
    bool closed = pelmora::testing::Eventually([&] {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char b[4096];
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        if (n <= 0) return true;
        rest.append(b, static_cast<size_t>(n));
      }
      if (at < c.trickle.size()) sendAll(fd, c.trickle.substr(at++, 1));
      return false;
    });
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(rest, "");
  }
}

// A body that keeps sending outlives the head's time limit, on a connection
// whose head limit came first.
TEST(Server, ABodyInProgressOutlivesTheHeadLimit) {
  ServerOptions o;
  o.header_timeout = 300ms;
  o.body_idle = 600s;
  Running s([](ResponseWriter& w, Request& r) { w.Write("got " + std::to_string(r.body.size())); }, o);
  ASSERT_TRUE(s.srv);
  int fd = pelmora::testing::DialLoopback(s.srv->Port());
  int clock = pelmora::testing::DialLoopback(s.srv->Port());  // silent: it ends once a head limit has passed
  ASSERT_GE(fd, 0);
  ASSERT_GE(clock, 0);
  sendAll(fd, "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nab");
  ASSERT_TRUE(pelmora::testing::Eventually([&] {
    char b[16];
    return ::recv(clock, b, sizeof b, MSG_DONTWAIT) == 0;
  }));
  // Twice the head's limit, so that a deadline timer set at the head has fired.
  int clock2 = pelmora::testing::DialLoopback(s.srv->Port());
  ASSERT_GE(clock2, 0);
  ASSERT_TRUE(pelmora::testing::Eventually([&] {
    char b[16];
    return ::recv(clock2, b, sizeof b, MSG_DONTWAIT) == 0;
  }));
  sendAll(fd, "cd");
  std::string got;
  EXPECT_TRUE(pelmora::testing::Eventually([&] {
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n > 0) got.append(b, static_cast<size_t>(n));
    return got.find("\r\n\r\ngot 4") != std::string::npos;
  })) << got;
  ::close(fd);
  ::close(clock);
  ::close(clock2);
}
