/*
 * Formats and writes structured log records. Log checks the minimum level under the shared state's
 * mutex, formats the record with no lock held, then locks again to hand the line to the sink or
 * write it to standard error with a line feed. A value is quoted and escaped when it is empty or
 * holds spaces, '=', quotes, control bytes or bytes of 0x80 and above, so each record stays on one
 * line. The level and the sink live in one state object reached through state().
 */
#include "base/log.h"

#include <exception>

#include <cstdio>
#include <mutex>

#include "base/timefmt.h"

namespace pelmora::base {

namespace {
struct LogState {
  std::mutex mu;
  Level min = Level::Info;
  std::function<void(const std::string&)> sink;
};
LogState& state() {
  // The state is allocated once and never deleted, so a log call from a static destructor at exit
  // still finds the mutex alive.
  static LogState* s = new LogState();
  return *s;
}

bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v)
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F || c >= 0x80) return true;
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (!needsQuote(v)) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become hex escapes, e.g. 0x01 is written as \x01; bytes of
        // 0x80 and above are copied as they are, only the quoting marks them.
        if (c < 0x20 || c == 0x7F) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the four enumerators, which a cast can produce.
  return "INFO";
}
}  // namespace

std::string FormatRecord(std::string_view time, Level level, std::string_view msg, const LogAttrs& attrs) {
  size_t size = 32 + time.size() + msg.size();
  for (const auto& [k, v] : attrs) size += 4 + k.size() + v.size();
  std::string out;
  out.reserve(size);  // one allocation for most records (quoting adds a little)
  out += "time=";
  out.append(time);
  out += " level=";
  out += levelName(level);
  out += " msg=";
  appendValue(out, msg);
  for (const auto& [k, v] : attrs) {
    out.push_back(' ');
    out.append(k);
    out.push_back('=');
    appendValue(out, v);
  }
  return out;
}

void Log(Level level, std::string_view msg, const LogAttrs& attrs) {
  auto& s = state();
  std::string line;
  {
    std::lock_guard g(s.mu);
    // Levels compare by their numbers (Debug -4 up to Error 8), so with the minimum at Info a
    // Debug record returns here before any formatting.
    if (static_cast<int>(level) < static_cast<int>(s.min)) return;
  }
  // The second lock keeps whole lines from interleaving and serializes sink calls; the sink runs
  // under it, so a sink must not call Log or SetLogSink itself.
  line = FormatRecord(FormatRFC3339(Now()), level, msg, attrs);
  std::lock_guard g(s.mu);
  if (s.sink) {
    s.sink(line);
  } else {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

void SetLogLevel(Level level) {
  std::lock_guard g(state().mu);
  state().min = level;
}

void SetLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard g(state().mu);
  state().sink = std::move(sink);
}

std::string CurrentExceptionText() {
  try {
    // Rethrows the exception in flight; called with none in flight, this ends in std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace pelmora::base
