/*
 * Implements Fd's closing and makes close-on-exec pipes whose ends go into Fd owners.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelmora::base {

void Fd::reset(int fd) {
  // Resetting to the descriptor already held keeps it open rather than closing it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Error Fd::Close() {
  if (fd_ < 0) return nullptr;
  int rc = ::close(release());
  if (rc != 0) return NewError(std::strerror(errno));
  return nullptr;
}

Result<Pipe> MakePipe(int flags) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | flags) != 0) return SystemError("pipe", errno);
  Pipe p;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return p;
}

}  // namespace pelmora::base
