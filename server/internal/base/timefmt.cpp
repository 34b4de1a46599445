/*
 * Converts wall-clock times to and from RFC 3339 text in UTC. Both directions go through a count
 * of days since the epoch. civil and daysFromCivil map days to year, month and day and back, using
 * 400-year eras of 146097 days. The writer and the parser then add the seconds of the day and the
 * nanosecond fraction.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

namespace pelmora::base {

Time Now() { return std::chrono::system_clock::now(); }

static void civil(int64_t days, int* y, unsigned* m, unsigned* d) {
  // 719468 moves the origin to a day 0 on which a March begins. Years then count from March, so
  // the leap day falls at their end. The era division rounds toward minus infinity for negative
  // days. Example: days 0 traces to doe 135080, yoe 369, doy 306 and mp 10, which gives d 1 and m
  // 1.
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(yy + (*m <= 2));
}

static int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  // In this March-based count, January and February belong to the year before.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::string FormatRFC3339(Time t) {
  std::string out;
  AppendRFC3339(out, t);
  return out;
}

void AppendRFC3339(std::string& out, Time t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Floor division gives times before the epoch a fraction in [0, 1e9). One nanosecond before the
  // epoch gives secs -1 and frac 999999999, then rem 86399 and days -1, so the text ends
  // "23:59:59.999999999Z".
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400, rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int y;
  unsigned m, d;
  civil(days, &y, &m, &d);
  // Digits written by hand: times go into every record of every list.
  auto digits = [](char* at, int64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
  };
  char buf[64];
  size_t n = 0;
  // Years 0 to 9999 are written as four digits by hand. Other years go through snprintf with their
  // sign and any extra digits.
  if (y >= 0 && y <= 9999) {
    digits(buf, y, 4);
    n = 4;
  } else {
    n = static_cast<size_t>(std::snprintf(buf, sizeof buf, "%04d", y));
  }
  char* p = buf + n;
  // After the year comes a fixed layout, "-MM-DDTHH:MM:SS", 15 characters long.
  p[0] = '-', digits(p + 1, m, 2), p[3] = '-', digits(p + 4, d, 2), p[6] = 'T';
  digits(p + 7, rem / 3600, 2), p[9] = ':', digits(p + 10, rem / 60 % 60, 2), p[12] = ':', digits(p + 13, rem % 60, 2);
  n += 15;
  // A zero fraction is left out. Otherwise nine digits are written and trailing zeros cut, so frac
  // 500000000 becomes ".5".
  if (frac) {
    buf[n] = '.';
    digits(buf + n + 1, frac, 9);
    n += 10;
    while (buf[n - 1] == '0') --n;
  }
  buf[n++] = 'Z';
  out.append(buf, n);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  auto digits = [&](size_t pos, size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // digits checks its own bounds, so the year can be read before the length check. The fixed
  // prefix needs at least 19 characters.
  if (!digits(0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' || !digits(8, 2, &d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, &h) || s[13] != ':' || !digits(14, 2, &mi) || s[16] != ':' ||
      !digits(17, 2, &se))
    return std::nullopt;
  // A second of 60 is accepted; the sum below carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int nd = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, cutting anything below a nanosecond. Fewer
      // digits are padded, so ".5" becomes 500000000.
      if (nd < 9) frac = frac * 10 + (s[pos] - '0'), ++nd;
      ++pos;
    }
    if (nd == 0) return std::nullopt;
    while (nd++ < 9) frac *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The offset must be exactly "+HH:MM" or "-HH:MM".
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, &om))
      return std::nullopt;
    // UTC is local time minus the offset: "+05:30" gives 19800 seconds, which are subtracted
    // below.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone rejects the whole value.
  if (pos != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(frac)));
}

}  // namespace pelmora::base
