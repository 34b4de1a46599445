// A plain TCP connection to a loopback port, for tests and benchmarks that
// speak raw HTTP (hostile clients, stalled readers, many followers).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace pelmora::testing {

struct DialOptions {
  int rcvbuf = 0;        // SO_RCVBUF when > 0 (a reader that takes little)
  bool nodelay = false;  // TCP_NODELAY
};

// Connects to 127.0.0.1:port; the socket (close-on-exec), or -1.
inline int DialLoopback(int port, DialOptions o = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (o.rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf);
  if (o.nodelay) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace pelmora::testing
