#include "sandbox/connwatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace pelmora::sandbox {

ConnWatch::~ConnWatch() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
}

uint64_t ConnWatch::Add(int fd, std::function<void()> gone, bool interim) {
  if (fd < 0) return 0;
  uint64_t id;
  {
    std::lock_guard g(mu_);
    if (!wake_fd_) {
      wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake_fd_) return 0;
      thread_ = std::thread([this] { run(); });
    }
    id = next_++;
    watched_[id] = Watched{fd, std::move(gone), interim, false};
  }
  wake();
  return id;
}

void ConnWatch::Remove(uint64_t id) {
  if (id == 0) return;
  {
    std::unique_lock lk(mu_);
    watched_.erase(id);
    cv_.wait(lk, [&] { return running_ != id; });
  }
  wake();
}

void ConnWatch::wake() {
  int fd;
  {
    std::lock_guard g(mu_);
    fd = wake_fd_.get();
  }
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

void ConnWatch::run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    fds.clear();
    ids.clear();
    {
      std::lock_guard g(mu_);
      if (stop_) return;
      fds.push_back({wake_fd_.get(), POLLIN, 0});
      ids.push_back(0);
      // A probed socket stays half-closed (POLLRDHUP would be reported at
      // every poll): only its reset, its error or its hang-up count.
      for (auto& [id, w] : watched_) {
        fds.push_back({w.fd, static_cast<short>(w.probed ? 0 : POLLRDHUP), 0});
        ids.push_back(id);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t n;
      while (::read(fds[0].fd, &n, sizeof n) > 0) {
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
      std::function<void()> gone;
      {
        std::lock_guard g(mu_);
        auto it = watched_.find(ids[i]);
        if (it == watched_.end()) continue;  // removed meanwhile: its socket may be another's now
        Watched& w = it->second;
        if (!(fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) && w.interim && !w.probed) {
          // Only the peer's side is shut: a client still reading takes the
          // interim answer; one that has gone resets the connection on it.
          static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          ssize_t n = ::send(w.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          w.probed = true;
          if (n == static_cast<ssize_t>(sizeof kContinue - 1)) continue;
        }
        gone = std::move(w.gone);
        watched_.erase(it);
        running_ = ids[i];
      }
      if (gone) gone();
      {
        std::lock_guard g(mu_);
        running_ = 0;
      }
      cv_.notify_all();
    }
  }
}

}  // namespace pelmora::sandbox
