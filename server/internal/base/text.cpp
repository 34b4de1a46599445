/*
 * Decodes, checks, repairs and measures UTF-8 text rune by rune, and adds small ASCII and string
 * helpers. DecodeRune is the one decoder: every rune walker here steps by the length it reports,
 * and an invalid byte always advances exactly one byte as U+FFFD, so no loop can stall. AppendRune
 * is the one encoder; it turns surrogates and values above U+10FFFF into U+FFFD. Base64 hands the
 * work to OpenSSL.
 */
#include "base/text.h"

#include <openssl/evp.h>

namespace pelmora::base {

// i must be below s.size(). Lead bytes 0xC0, 0xC1 and those above 0xF4 fall through to the invalid
// case because they can only begin overlong or out-of-range forms. Example: bytes C3 A9 give
// ((0x03)<<6)|0x29 = U+00E9 with len 2.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  *len = 1;
  if (c < 0x80) return c;
  // cont checks bounds itself, so a sequence cut off at the end of s fails here and decodes as one
  // invalid byte.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && n >= 2 && cont(i + 1)) {
    *len = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && n >= 3 && cont(i + 1) && cont(i + 2)) {
    unsigned char c1 = b(i + 1);
    // After E0, a second byte below A0 would be an overlong form. After ED, one above 9F would
    // encode a surrogate (U+D800–U+DFFF). Both fall back to one invalid byte.
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return kReplacement;
    *len = 3;
    return ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  if (c >= 0xF0 && c <= 0xF4 && n >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    unsigned char c1 = b(i + 1);
    // After F0, a second byte below 90 would be overlong. After F4, one above 8F would go past
    // U+10FFFF.
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return kReplacement;
    *len = 4;
    return ((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
  return kReplacement;
}

static bool isInvalidAt(std::string_view s, size_t i, size_t* len) {
  char32_t r = DecodeRune(s, i, len);
  // A real encoded U+FFFD (EF BF BD) returns len 3, so only the one-byte fallback counts as
  // invalid.
  return r == kReplacement && *len == 1;
}

void AppendRune(std::string& out, char32_t r) {
  // Example: U+20AC takes the three-byte branch and becomes E2 82 AC.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // ASCII bytes skip the decoder call.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    if (isInvalidAt(s, i, &len)) return false;
    i += len;
  }
  return true;
}

std::string SanitizeUTF8(std::string_view s) {
  // Valid input is copied as it is, with no rune-by-rune rebuild.
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  // Each invalid byte becomes the three bytes EF BF BD, so the output can outgrow this reserve.
  // For example, 61 FF FE 62 becomes a, U+FFFD, U+FFFD, b, which is 8 bytes.
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (isInvalidAt(s, i, &len)) {
      AppendRune(out, kReplacement);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string QuestionInvalidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  // inBad stays true across back-to-back invalid bytes, so one run gives one "?". Any valid rune
  // ends the run. Example: 61 FF FE 62 gives "a?b", while 61 FF 62 FE gives "a?b?".
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    if (isInvalidAt(s, i, &len)) {
      if (!inBad) out.push_back('?');
      inBad = true;
    } else {
      out.append(s.substr(i, len));
      inBad = false;
    }
    i += len;
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // n grows once per step, so each invalid byte counts as one rune, the same way Runes and clip
  // count it.
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  return n;
}

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  // A text never has more runes than bytes, so this reserve is never exceeded.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    out.push_back(DecodeRune(s, i, &len));
    i += len;
  }
  return out;
}

std::string FromRunes(const std::vector<char32_t>& r, size_t from, size_t to) {
  std::string out;
  // Only to is clamped. A from at or past to gives an empty string. Values outside the encodable
  // range come out as U+FFFD.
  if (to > r.size()) to = r.size();
  for (size_t i = from; i < to; ++i) AppendRune(out, r[i]);
  return out;
}

std::string clip(std::string_view s, size_t n) {
  // Only the first n runes are read: a long text is never decoded whole.
  size_t end = 0;
  // Example: "héllo" with n 2 stops with end 3, since h is one byte and é is two.
  for (size_t k = 0; k < n && end < s.size(); ++k) {
    size_t len = 1;
    if (static_cast<unsigned char>(s[end]) >= 0x80) DecodeRune(s, end, &len);
    end += len;
  }
  // A text of at most n runes is returned unchanged, invalid bytes included.
  if (end >= s.size()) return std::string(s);
  std::string out;
  out.reserve(end);
  // Only a clipped prefix is decoded and re-encoded, so its invalid bytes turn into U+FFFD.
  for (size_t i = 0; i < end;) {
    size_t len = 1;
    AppendRune(out, DecodeRune(s, i, &len));
    i += len;
  }
  return out;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // The listed cases plus U+2000 through U+200A are the only runes that count as space.
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSpace(std::string_view s) {
  // Leading runes are skipped while they are space. An invalid byte decodes as U+FFFD, which is
  // not space, so it ends the trim.
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s, start, &len);
    if (!IsUnicodeSpace(r)) break;
    start += len;
  }
  size_t end = start;
  // end marks the byte just past the last non-space rune seen. When only spaces remain, end stays
  // at start and the result is empty.
  for (size_t i = start; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    i += len;
    if (!IsUnicodeSpace(r)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

bool IsHan(char32_t r) {
  static const char32_t ranges[][2] = {{0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},
                                       {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3400, 0x4DBF},
                                       {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0x16FE2, 0x16FE3},
                                       {0x16FF0, 0x16FF1}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739}, {0x2B740, 0x2B81D},
                                       {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2EBF0, 0x2EE5D}, {0x2F800, 0x2FA1D},
                                       {0x30000, 0x3134A}, {0x31350, 0x323AF}};
  // Each pair is an inclusive range, scanned in order until one contains r.
  for (auto& rg : ranges)
    if (r >= rg[0] && r <= rg[1]) return true;
  return false;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  // Only A–Z change. Bytes of 0x80 and above are left alone, so UTF-8 sequences stay intact.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Different lengths can never match, so no byte is compared in that case.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// substr clamps to s's size, so a prefix longer than s is compared against a shorter string and
// fails. An empty prefix always matches.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t k = s.find(sep, pos);
    // An empty separator gives the whole rest as one element instead of looping forever at pos.
    // Example: "a//b" split on "/" gives "a", "", "b"; "" gives one empty element.
    if (k == std::string_view::npos || sep.empty()) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, k - pos));
    pos = k + sep.size();
  }
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string Base64(std::string_view data) {
  // Four output characters per started group of three bytes. For example, 5 bytes give 4*((5+2)/3)
  // = 8 characters including padding.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  // EVP_EncodeBlock returns the length without its closing NUL, so the resize drops that byte. A
  // negative result leaves an empty string.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace pelmora::base
