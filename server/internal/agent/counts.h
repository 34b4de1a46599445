// Token counts and money sums that cannot overflow. A count that a model
// reports is taken only within 0..2^53 (outside it, the report counts as
// none and the call is estimated); sums and products of counts and
// nano-units stop at the 64-bit bounds instead of wrapping round.
#pragma once

#include <cstdint>
#include <limits>

namespace pelmora::agent {

// The largest token count taken from a model's report (exact in a double).
inline constexpr int64_t kMaxReportedCount = int64_t{1} << 53;

// Whether a reported count can be taken as it is.
inline bool ReportableCount(int64_t n) { return n >= 0 && n <= kMaxReportedCount; }

// a + b, held at the largest or smallest 64-bit value.
inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// a * b, held at the largest or smallest 64-bit value.
inline int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) == (b < 0) ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace pelmora::agent
