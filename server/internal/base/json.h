// JSON conventions of the wire format.
//
// Writing: members in insertion order (records insert in their table order),
// compact, "<", ">", "&", U+2028 and U+2029 as \u escapes, invalid UTF-8 as
// U+FFFD, integers as integers, floats in their shortest round-trip form.
// Reading: member names match without regard to letter case, unknown members
// are ignored (CheckKnown refuses them where a body is strict), null counts as
// absent, integer fields refuse non-integers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace pelmora::base {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects that Parse accepts. Every copy, write
// and destruction of a parsed value recurses at most this deep.
inline constexpr int kMaxJsonDepth = 512;

// Compact encoding with the escaping rules above.
std::string Encode(const Json& j);
// Appends text to out as Encode writes a JSON string, quotes included.
void AppendQuoted(std::string& out, std::string_view text);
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

// Reads members of one object. Each getter leaves out untouched when the member
// is absent or null and records an error when it has the wrong type.
class JsonReader {
 public:
  explicit JsonReader(const Json& j);
  JsonReader& Str(std::string_view key, std::string& out);
  JsonReader& Int(std::string_view key, int64_t& out);
  JsonReader& Int(std::string_view key, int& out);
  JsonReader& Float(std::string_view key, double& out);
  JsonReader& Bool(std::string_view key, bool& out);
  JsonReader& StrList(std::string_view key, std::vector<std::string>& out);
  JsonReader& OptStr(std::string_view key, std::optional<std::string>& out);
  // Any JSON value, kept as is (absent stays null).
  JsonReader& Raw(std::string_view key, Json& out);
  // True when the member is present and not null.
  bool Has(std::string_view key) const;
  // The first error met, or null. Also an error when the value is no object (null counts as empty).
  Error err() const { return err_; }

 private:
  const Json& j_;
  Error err_;
  void fail(std::string_view key, const char* want);
};

// An error naming the first member of j whose name is not among known (ASCII case ignored).
Error CheckKnown(const Json& j, std::initializer_list<std::string_view> known);
Error CheckKnown(const Json& j, const std::vector<std::string_view>& known);

// A strict integer: true when v is a JSON integer that fits int64.
bool AsInt64(const Json& v, int64_t* out);

}  // namespace pelmora::base
