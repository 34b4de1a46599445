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

// Where a text lies in bytes kept elsewhere (a finished turn's pieces), or
// std::string_view::npos when it is not there.
using FindShared = std::function<size_t(std::string_view text)>;

// Model messages. Encode is false when a message holds a JSON value without a
// compact form; the caller then keeps the messages whole. With shared, a
// message text or reasoning that it finds is written as a reference to those
// bytes, and Decode must then be given the same bytes.
bool EncodeMessages(const std::vector<Message>& msgs, std::string& out, const FindShared& shared = nullptr);
std::vector<Message> DecodeMessages(std::string_view in, std::string_view shared = {});
// Rewrites encoded messages (that hold no references yet) so that the texts
// shared finds become references; the rest is copied as it is. False when in
// does not read as encoded messages.
bool ShareMessages(std::string_view in, std::string& out, const FindShared& shared);

}  // namespace pelmora::agent
