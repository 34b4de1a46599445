// A record's JSON text written through its field list (fields.h) straight
// into a string: byte for byte what base::Encode(JsonWriter::encode(rec))
// gives, without the tree of values between them. For answers asked for
// again and again, such as the lists of threads and projects.
//
//   std::string out;
//   JsonText::Append(out, thread);
#pragma once

#include <charconv>
#include <string>
#include <type_traits>
#include <vector>

#include "agent/fields.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace pelmora::agent {

class JsonText {
 public:
  // Appends rec as one JSON object.
  template <class R>
  static void Append(std::string& out, const R& rec) {
    out.push_back('{');
    JsonText w(out);
    fields(w, rec);
    out.push_back('}');
  }
  // Appends the list as a JSON array of objects.
  template <class R>
  static void AppendList(std::string& out, const std::vector<R>& list) {
    out.reserve(out.size() + 2 + list.size() * 256);
    out.push_back('[');
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(',');
      Append(out, list[i]);
    }
    out.push_back(']');
  }

  // The field list's visitor.
  template <class T>
  JsonText& req(const char* key, const T& v) {
    member(key);
    put(v);
    return *this;
  }
  template <class T>
  JsonText& opt(const char* key, const T& v) {
    if (!EmptyMember(v)) req(key, v);
    return *this;
  }
  template <class T>
  JsonText& nullable(const char* key, const T& v) {
    member(key);
    if (EmptyMember(v))
      out_ += "null";
    else
      put(v);
    return *this;
  }
  template <class T>
  JsonText& internal(const char*, const T&) {
    return *this;
  }

 private:
  explicit JsonText(std::string& out) : out_(out) {}

  // Member names are mostly plain words, written as they are.
  void member(const char* key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    size_t n = 0;
    for (char c; (c = key[n]); ++n)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
        base::AppendQuoted(out_, key);
        out_.push_back(':');
        return;
      }
    out_.push_back('"');
    out_.append(key, n);
    out_.append("\":", 2);
  }

  template <class T>
  void put(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      base::AppendQuoted(out_, v);
    } else if constexpr (std::is_same_v<T, Time>) {
      out_.push_back('"');  // the time's text needs no escapes
      base::AppendRFC3339(out_, v);
      out_.push_back('"');
    } else if constexpr (std::is_enum_v<T>) {
      base::AppendQuoted(out_, ToWire(v));
    } else if constexpr (std::is_same_v<T, bool>) {
      out_ += v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v);
      out_.append(b, r.ptr);
    } else if constexpr (std::is_same_v<T, Json> || requires { v.begin()->second; }) {
      fallback(v);
    } else if constexpr (requires { v.has_value(); }) {
      put(*v);
    } else if constexpr (requires { fields(std::declval<JsonText&>(), v); }) {
      Append(out_, v);
    } else if constexpr (requires { v.begin(); }) {
      out_.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out_.push_back(',');
        first = false;
        put(e);
      }
      out_.push_back(']');
    } else {
      fallback(v);
    }
  }

  // What has no shortcut here (floats, maps, raw JSON), as the tree writes it.
  template <class T>
  void fallback(const T& v) {
    JsonWriter w;
    w.req("v", v);
    out_ += base::Encode(w.j.begin().value());
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace pelmora::agent
