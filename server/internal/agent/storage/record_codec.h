// A compact binary form for records that a finished turn keeps but seldom
// reads: numbers as variable-length integers, strings as length and bytes,
// JSON values by kind. Reading gives back values equal in every member (text
// bytes as they were, doubles bit for bit), so what they encode to is
// unchanged. Only this process reads what it wrote; nothing is stored on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/fields.h"
#include "agent/records.h"

namespace pelmora::agent {

class RecordWriter {
 public:
  explicit RecordWriter(std::string& out) : out_(out) {}
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Bool(bool v) { out_.push_back(v ? 1 : 0); }
  void Double(double v);
  void Bytes(std::string_view s);
  void Strings(const std::vector<std::string>& v);
  void Time(base::Time t) { Int(t.time_since_epoch().count()); }
  // False when j holds a kind without a compact form (binary, discarded).
  bool Json(const base::Json& j);

 private:
  std::string& out_;
};

// Reads what a RecordWriter wrote. Reading past the end gives zero values
// and marks the reader failed.
class RecordReader {
 public:
  explicit RecordReader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}
  uint64_t Uint();
  int64_t Int();
  bool Bool();
  double Double();
  std::string Bytes();
  std::vector<std::string> Strings();
  base::Time Time() { return base::Time(base::Time::duration(Int())); }
  base::Json Json();
  bool Failed() const { return failed_; }
  // The next n bytes as they are.
  std::string_view Take(uint64_t n);
  // Where reading stands.
  const char* Pos() const { return p_; }

 private:
  const char* p_;
  const char* end_;
  bool failed_ = false;
};

// Writes a record through its field list: every member (internal ones too)
// in list order and in its compact form; an optional as a presence flag and
// its value, a list or map as its length and its entries. hook(key, text) may
// write a text member of the outer record its own way and return true.
struct NoTextHook {
  bool operator()(const char*, const std::string&) const { return false; }
  bool operator()(const char*, std::string&) const { return false; }
};

template <class Hook = NoTextHook>
class FieldWriter : public Alike<FieldWriter<Hook>> {
 public:
  explicit FieldWriter(RecordWriter& w, Hook hook = {}) : w_(w), hook_(std::move(hook)) {}
  // False once a JSON member held a kind without a compact form.
  bool ok = true;
  template <class T>
  FieldWriter& req(const char* key, const T& v) {
    put(key, v);
    return *this;
  }
  // One member's compact form.
  template <class T>
  void put(const char* key, const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!hook_(key, v)) w_.Bytes(v);
    } else if constexpr (std::is_same_v<T, bool>)
      w_.Bool(v);
    else if constexpr (std::is_same_v<T, int64_t>)
      w_.Int(v);
    else if constexpr (std::is_same_v<T, double>)
      w_.Double(v);
    else if constexpr (std::is_same_v<T, base::Time>)
      w_.Time(v);
    else if constexpr (std::is_enum_v<T>)
      w_.Uint(static_cast<uint64_t>(v));
    else if constexpr (std::is_same_v<T, base::Json>)
      ok = w_.Json(v) && ok;
    else if constexpr (requires { v.has_value(); }) {
      w_.Bool(v.has_value());
      if (v) put(key, *v);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>)
      w_.Strings(v);
    else if constexpr (requires { v.begin()->second; }) {
      w_.Uint(v.size());
      for (const auto& [k, n] : v) {
        w_.Bytes(k);
        w_.Int(n);
      }
    } else if constexpr (requires { v.begin(); }) {
      w_.Uint(v.size());
      for (const auto& e : v) put(key, e);
    } else {
      FieldWriter<> inner(w_);
      fields(inner, v);
      ok = inner.ok && ok;
    }
  }

 private:
  RecordWriter& w_;
  Hook hook_;
};

// Reads what a FieldWriter wrote through the same list; hook(key, text) reads
// the text members its writer's hook wrote.
template <class Hook = NoTextHook>
class FieldReader : public Alike<FieldReader<Hook>> {
 public:
  explicit FieldReader(RecordReader& r, Hook hook = {}) : r_(r), hook_(std::move(hook)) {}
  template <class T>
  FieldReader& req(const char* key, T& v) {
    get(key, v);
    return *this;
  }
  template <class T>
  void get(const char* key, T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!hook_(key, v)) v = r_.Bytes();
    } else if constexpr (std::is_same_v<T, bool>)
      v = r_.Bool();
    else if constexpr (std::is_same_v<T, int64_t>)
      v = r_.Int();
    else if constexpr (std::is_same_v<T, double>)
      v = r_.Double();
    else if constexpr (std::is_same_v<T, base::Time>)
      v = r_.Time();
    else if constexpr (std::is_enum_v<T>)
      v = static_cast<T>(r_.Uint());
    else if constexpr (std::is_same_v<T, base::Json>)
      v = r_.Json();
    else if constexpr (requires { v.has_value(); }) {
      if (r_.Bool()) get(key, v.emplace());
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>)
      v = r_.Strings();
    else if constexpr (requires { v.begin()->second; }) {
      uint64_t n = r_.Uint();
      for (uint64_t i = 0; i < n && !r_.Failed(); ++i) {
        std::string k = r_.Bytes();
        v[std::move(k)] = r_.Int();
      }
    } else if constexpr (requires { v.emplace_back(); }) {
      uint64_t n = r_.Uint();
      for (uint64_t i = 0; i < n && !r_.Failed(); ++i) get(key, v.emplace_back());
    } else {
      FieldReader<> inner(r_);
      fields(inner, v);
    }
  }

 private:
  RecordReader& r_;
  Hook hook_;
};

// Where a text lies in bytes kept elsewhere (a finished turn's pieces), or
// std::string_view::npos when it is not there.
using FindShared = std::function<size_t(std::string_view text)>;

// Model messages. Encode is false when a message holds a JSON value without a
// compact form; the caller then keeps the messages whole. With shared, a
// message text or reasoning that it finds is written as a reference to those
// bytes, and Decode must then be given the same bytes.
bool EncodeMessages(const std::vector<Message>& msgs, std::string& out, const FindShared& shared = nullptr);
std::vector<Message> DecodeMessages(std::string_view in, std::string_view shared = {});
// Decodes onto the end of out, from the message at position from on (the
// earlier ones are read and dropped).
void DecodeMessagesInto(std::string_view in, std::string_view shared, std::vector<Message>& out, size_t from = 0);
// How many messages encoded messages hold.
size_t CountMessages(std::string_view in);
// Rewrites encoded messages (that hold no references yet) so that the texts
// shared finds become references; the rest is copied as it is. False when in
// does not read as encoded messages.
bool ShareMessages(std::string_view in, std::string& out, const FindShared& shared);

}  // namespace pelmora::agent
