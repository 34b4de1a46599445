#include "base/json.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/text.h"

namespace pelmora::base {

namespace {
// The bytes written as they are: printable ASCII but the quote, the
// backslash and the HTML-sensitive < > &.
struct PlainBytes {
  bool is[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) is[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainBytes kPlain;

// The length of the run of plain bytes at the start of s.
size_t plainRun(std::string_view s) {
  size_t i = 0;
#ifdef __SSE2__
  // 16 bytes at a time: a byte is plain when it is neither below 0x20 nor at
  // or above 0x80 (one signed comparison) nor one of the five escaped.
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i bad = _mm_or_si128(
        _mm_cmplt_epi8(v, space),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp)))));
    if (int mask = _mm_movemask_epi8(bad)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < s.size() && kPlain.is[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

size_t escape(std::string& out, std::string_view s, size_t i, size_t until) {
  static const char* hex = "0123456789abcdef";
  while (i < s.size() && i < until) {
    size_t run = i + plainRun(s.substr(i, until - i));  // ASCII: `until` is a boundary inside a run
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size() || i >= until) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:  // < > & and the other control characters
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
      }
      ++i;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    if (r == kReplacement && len == 1) {
      out += "\xEF\xBF\xBD";
    } else if (r == 0x2028) {
      out += "\\u2028";
    } else if (r == 0x2029) {
      out += "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return i;
}

void writeString(std::string& out, std::string_view s) {
  // Most texts are mostly plain: room for them at once (and a little more,
  // for what escapes and follows), and every run of plain bytes appended whole.
  if (out.capacity() - out.size() < s.size() + 2) out.reserve(out.size() + s.size() + s.size() / 16 + 64);
  out.push_back('"');
  escape(out, s, 0, s.size());
  out.push_back('"');
}

void writeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {  // not representable; written as null
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  std::to_chars_result r;
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  r = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '+' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out += s;
}

void write(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(j.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(j.get<uint64_t>()); break;
    case Json::value_t::number_float: writeFloat(out, j.get<double>()); break;
    case Json::value_t::string: writeString(out, j.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, it.key());
        out.push_back(':');
        write(out, it.value());
      }
      out.push_back('}');
      break;
    }
    default: out += "null"; break;
  }
}
}  // namespace

void AppendQuoted(std::string& out, std::string_view text) { writeString(out, text); }

size_t AppendEscaped(std::string& out, std::string_view text, size_t from, size_t until) {
  return escape(out, text, from, until);
}

std::string Encode(const Json& j) {
  std::string out;
  write(out, j);
  return out;
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape starting at s[i] (the backslash), or -1.
int escapedUnit(const std::string& s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// One pass over a JSON text before it is parsed: refuses nesting deeper than
// kMaxJsonDepth and rewrites each \u escape of a lone surrogate as \ufffd (the
// same length). Only strings and brackets are looked at; the parser judges the rest.
bool prepare(std::string& s) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < s.size()) {
        int u = escapedUnit(s, i);
        if (u < 0) {
          ++i;  // a short escape, or a bad one the parser refuses
          continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
          int low = escapedUnit(s, i + 6);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 11;
            continue;
          }
        }
        if (u >= 0xD800 && u <= 0xDFFF) s.replace(i + 2, 4, "fffd");
        i += 5;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The parser stops at a NUL byte as if the text ended there; a NUL is never
// part of a JSON text (outside strings it is no token, inside them an
// unescaped control character), so a text holding one is refused whole.
bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<Json> parseClean(std::string& clean) {
  if (holdsNul(clean)) return NewError("invalid JSON");
  if (!prepare(clean)) return NewError("invalid JSON: nested too deeply");
  Json j = Json::parse(clean, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return NewError("invalid JSON");
  return j;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string token that starts at s[i] (its opening quote).
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\')
      ++i;
    else if (s[i] == '"')
      return i + 1;
  }
  return s.size();
}

// The end of the value that starts at s[i], in a text that has parsed.
size_t valueEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] == '[' || s[i] == '{') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        i = stringEnd(s, i) - 1;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && --depth == 0) {
        return i + 1;
      }
    }
    return s.size();
  }
  while (i < s.size() && !isSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

std::string decodeString(std::string_view token) {
  Json j = Json::parse(token, nullptr, false);
  return j.is_string() ? j.get<std::string>() : std::string();
}

// The value text without white space; strings re-encoded, everything else as written.
std::string compactRaw(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (isSpace(c)) {
      ++i;
    } else if (c == '"') {
      size_t e = stringEnd(s, i);
      writeString(out, decodeString(s.substr(i, e - i)));
      i = e;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}
}  // namespace

Result<Json> Parse(std::string_view text) {
  std::string clean = SanitizeUTF8(text);
  return parseClean(clean);
}

namespace {
// Where the value of the top-level member named key lies (matched as Member
// matches: the parser keeps the last of repeated names, the case-blind match
// is the first). Reads any text without judging it; the parser does that.
bool memberSpan(std::string_view s, std::string_view key, size_t* from, size_t* to) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  bool haveExact = false, haveFolded = false;
  size_t ef = 0, et = 0, ff = 0, ft = 0;
  for (;;) {
    while (i < s.size() && (isSpace(s[i]) || s[i] == ',')) ++i;
    if (i >= s.size() || s[i] != '"') break;
    size_t ke = stringEnd(s, i);
    std::string name = decodeString(s.substr(i, ke - i));
    i = ke;
    while (i < s.size() && (isSpace(s[i]) || s[i] == ':')) ++i;
    size_t ve = valueEnd(s, i);
    if (ve == i) break;
    if (name == key) {
      ef = i, et = ve, haveExact = true;
    } else if (!haveFolded && EqualFoldASCII(name, key)) {
      ff = i, ft = ve, haveFolded = true;
    }
    i = ve;
  }
  if (haveExact)
    *from = ef, *to = et;
  else if (haveFolded)
    *from = ff, *to = ft;
  return haveExact || haveFolded;
}

// A number by the JSON grammar.
bool isNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t k = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > k;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0')
    ++i;
  else if (!digits())
    return false;
  if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}
}  // namespace

Result<Json> ParseKeepingRaw(std::string_view text, std::string_view key, std::string* raw) {
  *raw = "null";
  if (holdsNul(text)) return NewError("invalid JSON");
  std::string clean = SanitizeUTF8(text);
  if (!prepare(clean)) return NewError("invalid JSON: nested too deeply");
  size_t from = 0, to = 0;
  bool found = memberSpan(clean, key, &from, &to);
  Json j = Json::parse(clean, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() && found && isNumber(std::string_view(clean).substr(from, to - from))) {
    // A number too large for a double (1e400) is still a valid id: it is
    // echoed as written, so the parsed value need not hold it.
    std::string other = clean;
    other.replace(from, to - from, "0");
    j = Json::parse(other, nullptr, false);
  }
  if (j.is_discarded()) return NewError("invalid JSON");
  if (j.is_object() && found) *raw = compactRaw(std::string_view(clean).substr(from, to - from));
  return j;
}

const Json* Member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  if (it != j.end()) return &*it;
  for (auto i = j.begin(); i != j.end(); ++i)
    if (EqualFoldASCII(i.key(), key)) return &i.value();
  return nullptr;
}

bool AsInt64(const Json& v, int64_t* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

JsonReader::JsonReader(const Json& j, std::string path) : j_(j), path_(std::move(path)) {
  if (!j.is_object() && !j.is_null()) err_ = NewError("json: expected an object");
}

Error JsonReader::want(std::string_view key, const char* what) const {
  return NewError("json: member " + path_ + std::string(key) + " must be " + what);
}

bool JsonReader::toInt(const Json& m, int& v) {
  int64_t n;
  if (!AsInt64(m, &n) || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) return false;
  v = static_cast<int>(n);
  return true;
}

bool JsonReader::Has(std::string_view key) const {
  const Json* m = Member(j_, key);
  return m && !m->is_null();
}

namespace {
template <class List>
Error checkKnown(const Json& j, const List& known) {
  if (!j.is_object()) return nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    for (auto k : known)
      if (EqualFoldASCII(it.key(), k)) ok = true;
    if (!ok) return NewError("json: unknown field \"" + it.key() + "\"");
  }
  return nullptr;
}
}  // namespace

Error CheckKnown(const Json& j, std::initializer_list<std::string_view> known) { return checkKnown(j, known); }
Error CheckKnown(const Json& j, const std::vector<std::string_view>& known) { return checkKnown(j, known); }

}  // namespace pelmora::base
