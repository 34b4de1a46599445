/*
 * Opens only regular files and reads them to an optional byte limit, for callers that must not
 * hang on a FIFO or device.
 */
#include "local/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelmora::local {

base::Fd OpenRegular(const std::string& path, int* err) {
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO; it is cleared again
  // once the file is known to be regular.
  base::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    *err = errno;
    return fd;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *err = errno;
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return {};
  }
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

base::Result<std::string> ReadUpTo(int fd, const std::string& path, int64_t limit) {
  std::string data;
  char buf[65536];
  while (limit < 0 || static_cast<int64_t>(data.size()) < limit) {
    size_t want = sizeof buf;
    // The last read asks only for what remains, so exactly limit bytes are kept at most; e.g.
    // limit 10 reads at most 10.
    if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit - static_cast<int64_t>(data.size())));
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::NewError("read " + path + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace pelmora::local
