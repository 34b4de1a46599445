// JSON conventions of the wire format.
//
// Writing: members in insertion order (records insert in their table order),
// compact, "<", ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 as
// U+FFFD, integers as integers, floats in their shortest round-trip form.
// Reading: member names match without regard to letter case, unknown members
// are ignored (CheckKnown refuses them where a body is strict), null counts as
// absent, integer fields refuse non-integers.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/timefmt.h"

namespace pelmora::base {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that Parse accepts. Every copy, write
// and destruction of a parsed value recurses at most this deep.
inline constexpr int kMaxJsonDepth = 512;

// Compact encoding with the escaping rules above.
std::string Encode(const Json& j);
// Appends text to out as Encode writes a JSON string, quotes included.
void AppendQuoted(std::string& out, std::string_view text);
// Appends the inside of that string (no quotes) for the part of text from
// `from` to the first character boundary at or after `until`, and returns
// where it stopped: successive parts spell what AppendQuoted writes between
// the quotes, so a long text can be written a part at a time.
size_t AppendEscaped(std::string& out, std::string_view text, size_t from, size_t until);
// Parses one JSON text (trailing non-space is an error; so is a NUL byte anywhere). Invalid UTF-8 inside
// is replaced by U+FFFD first, and so is a \u escape of a lone surrogate.
// Nesting deeper than kMaxJsonDepth is an error.
Result<Json> Parse(std::string_view text);
// Parse, and also the text of the top-level member named key (matched as
// Member matches) as it was written, without its white space; "null" when the
// member is absent. Numbers keep their own digits (1.0 stays 1.0); strings are
// re-encoded by the rules above.
Result<Json> ParseKeepingRaw(std::string_view text, std::string_view key, std::string* raw);

// The member named key: an exact match first, else the first member whose name
// equals key without regard to ASCII case. Null when absent or when j is no object.
const Json* Member(const Json& j, std::string_view key);

// Reads members of one object: by name (Str, Int, ...) or through a
// record's field list (req, opt, nullable and internal, as agent/fields.h
// describes; decode reads a whole record). Absent and null members keep their
// value; a member of the wrong kind is an error naming it (a nested member by
// its path, "peak.hours"). Only the first error is kept, and nothing is read
// after it.
class JsonReader {
 public:
  // path: the names of the members that hold this object, each followed by ".".
  explicit JsonReader(const Json& j, std::string path = {});

  // Reads text, booleans, int, int64_t, double, Time, Json (any value, kept as
  // is), wire enums (through their FromWire overloads), optionals, lists of
  // text, of int and of fixed-size arrays of int, maps of text to int64_t or
  // to any of these, records with their own list, and lists of those.
  template <class T>
  JsonReader& Get(std::string_view key, T& out);

  JsonReader& Str(std::string_view key, std::string& out) { return Get(key, out); }
  JsonReader& Int(std::string_view key, int64_t& out) { return Get(key, out); }
  JsonReader& Int(std::string_view key, int& out) { return Get(key, out); }
  JsonReader& Float(std::string_view key, double& out) { return Get(key, out); }
  JsonReader& Bool(std::string_view key, bool& out) { return Get(key, out); }
  JsonReader& StrList(std::string_view key, std::vector<std::string>& out) { return Get(key, out); }
  JsonReader& OptStr(std::string_view key, std::optional<std::string>& out) { return Get(key, out); }
  JsonReader& Raw(std::string_view key, Json& out) { return Get(key, out); }

  // A field list's members, all read alike; internal ones have no JSON.
  template <class T>
  JsonReader& req(const char* key, T& v) {
    return Get(key, v);
  }
  template <class T>
  JsonReader& opt(const char* key, T& v) {
    return Get(key, v);
  }
  template <class T>
  JsonReader& nullable(const char* key, T& v) {
    return Get(key, v);
  }
  template <class T>
  JsonReader& internal(const char*, T&) {
    return *this;
  }
  // Reads rec through its field list; members the list does not name are ignored.
  template <class R>
  static Error decode(const Json& j, R& rec, std::string path = {}) {
    JsonReader r(j, std::move(path));
    if (!r.err_) fields(r, rec);
    return r.err_;
  }

  // True when the member is present and not null.
  bool Has(std::string_view key) const;
  // The first error met, or null. Also an error when the value is no object (null counts as empty).
  Error err() const { return err_; }

 private:
  const Json& j_;
  std::string path_;
  Error err_;

  Error want(std::string_view key, const char* what) const;
  static bool toInt(const Json& m, int& v);
  template <class T>
  Error get(const std::string& key, const Json& m, T& v) const;
};

// An error naming the first member of j whose name is not among known (ASCII case ignored).
Error CheckKnown(const Json& j, std::initializer_list<std::string_view> known);
Error CheckKnown(const Json& j, const std::vector<std::string_view>& known);

// A strict integer: true when v is a JSON integer that fits int64.
bool AsInt64(const Json& v, int64_t* out);

template <class T>
inline constexpr bool kIsArray = false;
template <class T, size_t N>
inline constexpr bool kIsArray<std::array<T, N>> = true;
// A list of fixed-size arrays (false for a type without elements).
template <class T>
concept ArrayList = kIsArray<typename T::value_type>;

template <class T>
JsonReader& JsonReader::Get(std::string_view key, T& out) {
  const Json* m = Member(j_, key);
  if (!err_ && m && !m->is_null()) err_ = get(std::string(key), *m, out);
  return *this;
}

template <class T>
Error JsonReader::get(const std::string& key, const Json& m, T& v) const {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!m.is_string()) return want(key, "a string");
    v = m.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!m.is_boolean()) return want(key, "a boolean");
    v = m.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (!AsInt64(m, &v)) return want(key, "an integer");
  } else if constexpr (std::is_same_v<T, int>) {
    if (!toInt(m, v)) return want(key, "an integer");
  } else if constexpr (std::is_same_v<T, double>) {
    if (!m.is_number()) return want(key, "a number");
    v = m.get<double>();
  } else if constexpr (std::is_same_v<T, Time>) {
    auto t = m.is_string() ? ParseRFC3339(m.get<std::string>()) : std::nullopt;
    if (!t) return want(key, "a time");
    v = *t;
  } else if constexpr (std::is_enum_v<T>) {
    if (!m.is_string() || !FromWire(m.get_ref<const std::string&>(), v)) return want(key, "a known word");
  } else if constexpr (std::is_same_v<T, Json>) {
    v = m;
  } else if constexpr (requires { v.has_value(); }) {
    std::remove_cvref_t<decltype(*v)> inner{};
    if (auto e = get(key, m, inner)) return e;
    v = std::move(inner);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::vector<std::string> list;
    if (!m.is_array()) return want(key, "a list of strings");
    for (const auto& e : m) {
      if (!e.is_string()) return want(key, "a list of strings");
      list.push_back(e.get<std::string>());
    }
    v = std::move(list);
  } else if constexpr (std::is_same_v<T, std::map<std::string, int64_t>>) {
    if (!m.is_object()) return nullptr;  // a map of counts of another shape is ignored
    for (auto it = m.begin(); it != m.end(); ++it) {
      int64_t n;
      if (!AsInt64(it.value(), &n)) return NewError("json: " + path_ + key + " must hold integers");
      v[it.key()] = n;
    }
  } else if constexpr (requires { v.begin()->second; }) {
    // Any other map: an object whose members each read as the value type,
    // a null one as its zero value.
    if (!m.is_object()) return want(key, "an object");
    for (auto it = m.begin(); it != m.end(); ++it) {
      typename T::mapped_type e{};
      if (!it.value().is_null())
        if (auto err = get(key + "." + it.key(), it.value(), e)) return err;
      v[it.key()] = std::move(e);
    }
  } else if constexpr (std::is_same_v<T, std::vector<int>>) {
    std::vector<int> list;
    if (!m.is_array()) return want(key, "a list of integers");
    for (const auto& e : m)
      if (!toInt(e, list.emplace_back())) return want(key, "a list of integers");
    v = std::move(list);
  } else if constexpr (ArrayList<T>) {
    // A list of fixed-size arrays of int, each shorter one filled up with
    // zeros (a null one is all zeros).
    constexpr size_t n = std::tuple_size_v<typename T::value_type>;
    const char* what = n == 2 ? "a list of [from, to] pairs" : "a list of short lists of integers";
    if (!m.is_array()) return want(key, what);
    T list;
    for (const auto& e : m) {
      auto& a = list.emplace_back();
      a.fill(0);
      if (e.is_null()) continue;
      if (!e.is_array() || e.size() > n) return want(key, what);
      for (size_t i = 0; i < e.size(); ++i)
        if (!toInt(e[i], a[i])) return want(key, what);
    }
    v = std::move(list);
  } else if constexpr (requires { v.push_back(v[0]); }) {
    if (!m.is_array()) return nullptr;  // a list of another shape is ignored
    for (const auto& e : m) {
      typename T::value_type rec{};
      if (auto err = decode(e, rec, path_ + key + ".")) return err;
      v.push_back(std::move(rec));
    }
  } else {
    if (!m.is_object()) return want(key, "an object");
    return decode(m, v, path_ + key + ".");
  }
  return nullptr;
}

}  // namespace pelmora::base
