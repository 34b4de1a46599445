/*
 * Decodes and checks UTF-8 one sequence at a time through validAt, which the lossy decoder, the
 * validity check and the trimming all share. runeAt turns a failed sequence into U+FFFD together
 * with the number of bytes to skip, and the trimming functions walk runes forward from the start
 * and backward from the end with it. AgentLine ties these together for one line of server output:
 * it decodes only when the bytes are invalid, trims, and cuts the trimmed text out of its own
 * buffer.
 */
#include "lines.h"

#include "base/text.h"

namespace pelmora::desktop {

namespace {

// Length of the valid sequence at s[i], or 0; *bad is set to the length of
// the maximal invalid prefix (at least 1) when it is invalid.
size_t validAt(std::string_view s, size_t i, size_t* bad, char32_t* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t need;
  // lo and hi bound only the first continuation byte. E0 and F0 raise lo to reject overlong forms,
  // ED lowers hi to reject surrogates, and F4 lowers hi to reject values above U+10FFFF. For
  // example, ED A0 80 fails at k=1 with bad=1, so each of its three bytes becomes its own U+FFFD.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    *bad = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; k++) {
    // After k-1 good continuation bytes, running out of input makes the invalid prefix k bytes
    // long. E2 82 at the end gives bad=2, which becomes one replacement.
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      *bad = k;
      return 0;
    }
    r = (r << 6) | (d & 0x3F);
  }
  *rune = r;
  return need + 1;
}

char32_t runeAt(std::string_view s, size_t i, size_t* len) {
  size_t bad = 0;
  char32_t r = 0;
  size_t n = validAt(s, i, &bad, &r);
  *len = n ? n : bad;
  return n ? r : 0xFFFD;
}

// Start of the rune that ends at s[end-1] (valid UTF-8 assumed).
size_t runeStartBefore(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && end - i < 4) i--;
  return i;
}

}  // namespace

std::string DecodeLossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    char32_t r = 0;
    size_t n = validAt(s, i, &bad, &r);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      base::AppendRune(out, 0xFFFD);
      i += bad;
    }
  }
  return out;
}

std::string_view TrimWhiteSpaceEnd(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = runeStartBefore(s, end);
    size_t len;
    char32_t r = runeAt(s, start, &len);
    // Trimming stops when the backward step does not land on a single rune ending exactly at end,
    // so an invalid tail is never trimmed away.
    if (start + len != end || !base::IsUnicodeSpace(r)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view TrimWhiteSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t r = runeAt(s, start, &len);
    if (!base::IsUnicodeSpace(r)) break;
    start += len;
  }
  return TrimWhiteSpaceEnd(s.substr(start));
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Plain ASCII in runs.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    size_t bad = 0;
    char32_t r = 0;
    size_t n = validAt(s, i, &bad, &r);
    if (!n) return false;
    i += n;
  }
  return true;
}

bool EndsTurn(std::string_view line) {
  constexpr std::string_view kEvent = R"({"method":"event","params":{)", kEnd = R"("type":"turn.completed")";
  // Only the first 256 bytes are searched. An escaped event name inside text carries backslashes
  // and does not match.
  return line.starts_with(kEvent) && line.substr(0, 256).find(kEnd) != std::string_view::npos;
}

std::optional<std::string> AgentLine(std::string raw) {
  std::string text = IsValidUTF8(raw) ? std::move(raw) : DecodeLossy(raw);
  std::string_view t = TrimWhiteSpace(text);
  if (t.empty()) return std::nullopt;
  // t points into text, so this offset is the count of leading trimmed bytes. Resizing first means
  // the erase moves only the kept bytes.
  size_t start = static_cast<size_t>(t.data() - text.data()), len = t.size();
  if (len != text.size()) {
    text.resize(start + len);
    text.erase(0, start);
  }
  return text;
}

std::string ExitCodeText(std::optional<int> code) { return code ? "Some(" + std::to_string(*code) + ")" : "None"; }

}  // namespace pelmora::desktop
