#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace pelmora::base {

namespace {
void writeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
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
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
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

std::string Encode(const Json& j) {
  std::string out;
  write(out, j);
  return out;
}

Result<Json> Parse(std::string_view text) {
  std::string clean = SanitizeUTF8(text);
  Json j = Json::parse(clean, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return NewError("invalid JSON");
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

JsonReader::JsonReader(const Json& j) : j_(j) {
  if (!j.is_object() && !j.is_null()) err_ = NewError("json: expected an object");
}

void JsonReader::fail(std::string_view key, const char* want) {
  if (!err_) err_ = NewError("json: member " + std::string(key) + " must be " + want);
}

bool JsonReader::Has(std::string_view key) const {
  const Json* m = Member(j_, key);
  return m && !m->is_null();
}

JsonReader& JsonReader::Str(std::string_view key, std::string& out) {
  const Json* m = Member(j_, key);
  if (!m || m->is_null()) return *this;
  if (!m->is_string()) return fail(key, "a string"), *this;
  out = m->get<std::string>();
  return *this;
}

JsonReader& JsonReader::OptStr(std::string_view key, std::optional<std::string>& out) {
  const Json* m = Member(j_, key);
  if (!m || m->is_null()) return *this;
  if (!m->is_string()) return fail(key, "a string"), *this;
  out = m->get<std::string>();
  return *this;
}

JsonReader& JsonReader::Int(std::string_view key, int64_t& out) {
  const Json* m = Member(j_, key);
  if (!m || m->is_null()) return *this;
  int64_t v;
  if (!AsInt64(*m, &v)) return fail(key, "an integer"), *this;
  out = v;
  return *this;
}

JsonReader& JsonReader::Int(std::string_view key, int& out) {
  int64_t v = out;
  const Json* m = Member(j_, key);
  if (!m || m->is_null()) return *this;
  if (!AsInt64(*m, &v) || v < INT32_MIN || v > INT32_MAX) return fail(key, "an integer"), *this;
  out = static_cast<int>(v);
  return *this;
}

JsonReader& JsonReader::Float(std::string_view key, double& out) {
  const Json* m = Member(j_, key);
  if (!m || m->is_null()) return *this;
  if (!m->is_number()) return fail(key, "a number"), *this;
  out = m->get<double>();
  return *this;
}

JsonReader& JsonReader::Bool(std::string_view key, bool& out) {
  const Json* m = Member(j_, key);
  if (!m || m->is_null()) return *this;
  if (!m->is_boolean()) return fail(key, "a boolean"), *this;
  out = m->get<bool>();
  return *this;
}

JsonReader& JsonReader::StrList(std::string_view key, std::vector<std::string>& out) {
  const Json* m = Member(j_, key);
  if (!m || m->is_null()) return *this;
  if (!m->is_array()) return fail(key, "a list of strings"), *this;
  std::vector<std::string> v;
  for (const auto& e : *m) {
    if (!e.is_string()) return fail(key, "a list of strings"), *this;
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return *this;
}

JsonReader& JsonReader::Raw(std::string_view key, Json& out) {
  const Json* m = Member(j_, key);
  if (!m || m->is_null()) return *this;
  out = *m;
  return *this;
}

Error CheckKnown(const Json& j, std::initializer_list<std::string_view> known) {
  if (!j.is_object()) return nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    for (auto k : known)
      if (EqualFoldASCII(it.key(), k)) ok = true;
    if (!ok) return NewError("json: unknown field \"" + it.key() + "\"");
  }
  return nullptr;
}

}  // namespace pelmora::base
