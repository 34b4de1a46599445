// The process-wide structured logger: one key=value text record per line on
// standard error ("time=... level=INFO msg=... key=value").
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora::base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

using LogAttrs = std::vector<std::pair<std::string, std::string>>;

void Log(Level level, std::string_view msg, const LogAttrs& attrs = {});
inline void LogInfo(std::string_view msg, const LogAttrs& a = {}) { Log(Level::Info, msg, a); }
inline void LogWarn(std::string_view msg, const LogAttrs& a = {}) { Log(Level::Warn, msg, a); }
inline void LogError(std::string_view msg, const LogAttrs& a = {}) { Log(Level::Error, msg, a); }

// Inside a catch block: what the exception in flight says ("unknown exception"
// for one that is no std::exception).
std::string CurrentExceptionText();

// Records below this level are dropped (default Info).
void SetLogLevel(Level level);
// Replaces the output (default: standard error); an empty function restores it.
void SetLogSink(std::function<void(const std::string& line)> sink);
// One formatted record without its line feed (exposed for tests).
std::string FormatRecord(std::string_view time, Level level, std::string_view msg, const LogAttrs& attrs);

}  // namespace pelmora::base
