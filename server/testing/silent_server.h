// A service that never answers, on 127.0.0.1: it accepts every connection,
// reads and drops what arrives, and sends nothing. Counts the connections it
// took and those their clients have closed since, so a test sees a client
// let go (or not).
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::testing {

class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  int Closed() const { return closed_.load(); }
  // Waits until at least n connections were taken (false on timeout).
  bool WaitAccepted(int n, std::chrono::milliseconds timeout) const;
  // Waits until at least n connections were closed by their clients.
  bool WaitClosed(int n, std::chrono::milliseconds timeout) const;

 private:
  void run();
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0}, closed_{0};
  std::thread thread_;
};

}  // namespace pelmora::testing
