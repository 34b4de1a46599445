// File descriptors with one owner.
//
// An Fd closes the descriptor it holds when it goes out of scope or is given
// another one; moving hands the descriptor over and leaves the source empty
// (-1), so a descriptor is closed exactly once. release() gives it up
// without closing it (to a socket object, say). Close() closes now and says
// whether close(2) failed, for the files whose last write error it reports.
#pragma once

#include "base/error.h"

namespace pelmora::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}  // takes fd (negative: empty)
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The descriptor, no longer owned (-1 when empty).
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (unless it is fd) and holds fd. A failing
  // close is not reported: the descriptor is gone either way on Linux.
  void reset(int fd = -1);
  // Closes the descriptor held now; an error that is the system's text
  // alone when close(2) failed (the caller names what was closed). Empty
  // afterwards either way; success when already empty.
  Error Close();

 private:
  int fd_ = -1;
};

// Both ends of a pipe, close-on-exec.
struct Pipe {
  Fd read, write;
};
// A new pipe; flags (O_NONBLOCK, O_DIRECT) are added to O_CLOEXEC for both
// ends. A SystemError "pipe: <system text>" when none can be made.
Result<Pipe> MakePipe(int flags = 0);

}  // namespace pelmora::base
