/*
 * Draws random bytes from OpenSSL and builds UUIDv7 text from them and the current time.
 */
#include "base/uuid.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace pelmora::base {

void RandomBytes(void* buf, size_t n) {
  if (RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    // Any failure of RAND_bytes ends the process, so a caller never gets unfilled bytes.
    std::fputs("fatal: random source failed\n", stderr);
    std::abort();
  }
}

std::string NewID() {
  unsigned char b[16];
  RandomBytes(b, sizeof b);
  auto ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // The first six bytes hold the millisecond clock, most significant byte first, so IDs order by
  // their millisecond.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  // Byte 6 gets version 7 in its high nibble. Byte 8 gets its top bits set to 10, the variant.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x70);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

}  // namespace pelmora::base
