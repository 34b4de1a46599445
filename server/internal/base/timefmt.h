// Wall-clock times and their RFC 3339 text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora::base {

using Time = std::chrono::system_clock::time_point;

// The current time (UTC).
Time Now();
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped, "Z" zone.
std::string FormatRFC3339(Time t);
// The same text appended to out (no string of its own: times fill lists of records).
void AppendRFC3339(std::string& out, Time t);
// Parses RFC 3339 text with any zone offset.
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace pelmora::base
