// Text handling of the server's output streams: cutting a byte stream into
// lines across arbitrary chunk boundaries, lossy UTF-8 decoding and Unicode
// White_Space trimming.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora::desktop {

// The bytes as UTF-8, each maximal invalid sequence replaced by one U+FFFD
// (the way a standard lossy decoder reads it).
std::string DecodeLossy(std::string_view bytes);
// White space removed at both ends (the text must be valid UTF-8).
std::string_view TrimWhiteSpace(std::string_view s);
// White space removed at the end only.
std::string_view TrimWhiteSpaceEnd(std::string_view s);

// Collects stream bytes and hands out complete lines. Bytes after the last
// line feed wait for the next chunk. Each buffered byte is scanned once, and
// a line that ends the buffered bytes (the usual case for a long line) is
// handed out as the buffer itself, not copied.
class LineSplitter {
 public:
  // Appends a chunk and calls fn with every line it completes, in order,
  // as raw bytes (a std::string the callee may keep) without the line feed.
  template <typename Fn>
  void Feed(std::string_view chunk, Fn&& fn) {
    // A long line's buffer grows eightfold, not twofold: what it holds is
    // moved less often, and the room not yet written to takes no memory.
    if (buf_.size() + chunk.size() > buf_.capacity() && buf_.size() >= kEightfoldFrom)
      buf_.reserve(std::max(buf_.capacity() * 8, buf_.size() + chunk.size()));
    buf_.append(chunk);
    size_t start = 0;
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl == std::string::npos) break;
      if (start == 0 && nl + 1 == buf_.size()) {
        std::string line = std::move(buf_);
        buf_.clear();
        line.pop_back();
        scanned_ = 0;
        fn(std::move(line));
        return;
      }
      fn(buf_.substr(start, nl - start));
      start = nl + 1;
      scanned_ = start;
    }
    if (start > 0) buf_.erase(0, start);
    scanned_ = buf_.size();
  }
  // The bytes still waiting for a line feed.
  const std::string& Pending() const { return buf_; }

  static constexpr size_t kEightfoldFrom = size_t(1) << 20;

 private:
  std::string buf_;
  size_t scanned_ = 0;
};

// The server's output line as it goes to the page: decoded, trimmed, or
// nothing when it is empty after trimming. Valid UTF-8 is trimmed in place:
// the line's own buffer is what comes back.
std::optional<std::string> AgentLine(std::string raw);
// True when the server's output line is the event that ends a turn. Only the
// line's head is read: an event names its type right after its sequence
// number and turn.
bool EndsTurn(std::string_view line);
// True when s is valid UTF-8.
bool IsValidUTF8(std::string_view s);

// "Some(n)" for an exit code, "None" without one.
std::string ExitCodeText(std::optional<int> code);

}  // namespace pelmora::desktop
