// Notices that HTTP clients went away while their requests run: the sockets
// are polled for their peer's close or reset, never read, so bytes the client
// sent after its request (a pipelined one) stay where they are. A peer that
// shuts its side down may only have half-closed (HTTP/1.1 allows it: it still
// reads the answer); an HTTP/1.1 one is then sent an interim "100 Continue",
// which a client that has gone answers with a reset. One thread serves every
// watched socket; it starts with the first Add and ends with the watch.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd.h"

namespace pelmora::sandbox {

class ConnWatch {
 public:
  ConnWatch() = default;
  ~ConnWatch();
  ConnWatch(const ConnWatch&) = delete;
  ConnWatch& operator=(const ConnWatch&) = delete;

  // Runs gone once (on the watch's thread) when the peer of fd has gone: it
  // reset the connection, or it closed its side and either interim is false
  // (an HTTP/1.0 client, which takes no interim answer) or it reset the
  // connection on the interim answer. With interim, nothing else may write
  // to fd until Remove. fd must stay open until Remove. Returns an id for
  // Remove; 0 (and no watch) for a negative fd.
  uint64_t Add(int fd, std::function<void()> gone, bool interim = false);
  // Stops watching; once it returns, gone neither runs nor will run.
  void Remove(uint64_t id);

 private:
  void run();
  void wake();

  std::mutex mu_;
  std::condition_variable cv_;
  struct Watched {
    int fd = -1;
    std::function<void()> gone;
    bool interim = false;  // may be sent "100 Continue" on a half-close
    bool probed = false;   // was sent it: only a reset or an error counts now
  };
  std::map<uint64_t, Watched> watched_;
  uint64_t next_ = 1;
  uint64_t running_ = 0;  // the id whose callback runs now
  bool stop_ = false;
  base::Fd wake_fd_;
  std::thread thread_;
};

}  // namespace pelmora::sandbox
