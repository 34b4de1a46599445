/*
 * Runs one background thread that polls a stop eventfd, the loopback listening socket and every
 * open connection. It accepts clients, reads and drops their bytes, and closes a connection once
 * read returns zero or an error, counting both in atomics that tests read from other threads.
 * Binding port 0 lets the kernel choose a free port, which getsockname then reports. The
 * destructor signals the eventfd, joins the thread, and only then closes the descriptors.
 */
#include "testing/silent_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmora::testing {

SilentServer::SilentServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 128);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Stays readable once written, so one write in the destructor ends the loop for good.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

SilentServer::~SilentServer() {
  uint64_t one = 1;
  ssize_t n = ::write(stop_fd_, &one, sizeof one);
  (void)n;
  thread_.join();
  ::close(stop_fd_);
  ::close(listen_fd_);
}

// Checks the counter every 10 ms until it reaches n or the deadline passes.
bool SilentServer::WaitAccepted(int n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (accepted_.load() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool SilentServer::WaitClosed(int n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (closed_.load() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void SilentServer::run() {
  std::vector<int> conns;
  char buf[65536];
  for (;;) {
    std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (int c : conns) fds.push_back({c, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    // Stop is checked first, so connections still open are closed after the loop without further
    // reads.
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        conns.push_back(c);
        accepted_.fetch_add(1);
      }
    }
    std::vector<int> open;
    for (size_t i = 2; i < fds.size(); ++i) {
      // A zero-byte read is the client's orderly close; any failure counts as closed too.
      if (fds[i].revents && ::read(fds[i].fd, buf, sizeof buf) <= 0) {
        ::close(fds[i].fd);
        closed_.fetch_add(1);
        continue;
      }
      open.push_back(fds[i].fd);
    }
    // Connections accepted in this round were not polled yet.
    for (size_t i = fds.size() - 2; i < conns.size(); ++i) open.push_back(conns[i]);
    conns.swap(open);
  }
  for (int c : conns) ::close(c);
}

}  // namespace pelmora::testing
