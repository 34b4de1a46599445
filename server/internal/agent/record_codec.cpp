/*
 * Turns values into a compact byte form and reads them back. RecordWriter appends to a string
 * owned by the caller. RecordReader walks a pointer over a view; after a truncated or malformed
 * read it sets failed_ and returns zero or empty values. EncodeMessages, ShareMessages and
 * DecodeMessages all walk a Message's members in the same fixed order, so a member added to one
 * must be added to all three. ShareMessages and DecodeMessages also rely on writeText and readText
 * agreeing on how a text is marked.
 */
#include "agent/record_codec.h"

#include <cstring>

namespace pelmora::agent {

namespace {
// The reader switches on these same byte values, so reordering the enumerators changes how stored
// kinds are read back.
enum JsonKind : uint8_t { kNull, kFalse, kTrue, kInt, kUint, kFloat, kString, kArray, kObject };
}  // namespace

void RecordWriter::Uint(uint64_t v) {
  // Seven bits go in each byte, lowest first, and the high bit says another byte follows; 300
  // becomes 0xAC 0x02 (44 with the flag, then 2).
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void RecordWriter::Int(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  // Zigzag mapping keeps small magnitudes short: 0→0, -1→1, 1→2, -2→3; for -1 the shift gives all
  // ones but the last bit, and the xor with all ones leaves 1.
  Uint((u << 1) ^ (v < 0 ? ~uint64_t{0} : 0));
}

void RecordWriter::Double(double v) {
  // Raw bytes in native order, copied bit for bit (NaN payloads included), which holds because
  // only this process reads them back.
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out_.append(b, sizeof b);
}

void RecordWriter::Bytes(std::string_view s) {
  Uint(s.size());
  out_.append(s);
}

void RecordWriter::Strings(const std::vector<std::string>& v) {
  Uint(v.size());
  for (const auto& s : v) Bytes(s);
}

// Each value is a kind byte and then its payload; containers write their element count and then
// each element recursively, so a false from any nested value reaches the top, with the bytes
// already appended left in the string.
bool RecordWriter::Json(const base::Json& j) {
  using T = base::Json::value_t;
  switch (j.type()) {
    case T::null: out_.push_back(kNull); return true;
    case T::boolean: out_.push_back(j.get<bool>() ? kTrue : kFalse); return true;
    case T::number_integer:
      out_.push_back(kInt);
      Int(j.get<int64_t>());
      return true;
    case T::number_unsigned:
      out_.push_back(kUint);
      Uint(j.get<uint64_t>());
      return true;
    case T::number_float:
      out_.push_back(kFloat);
      Double(j.get<double>());
      return true;
    case T::string:
      out_.push_back(kString);
      Bytes(j.get_ref<const std::string&>());
      return true;
    case T::array:
      out_.push_back(kArray);
      Uint(j.size());
      for (const auto& e : j)
        if (!Json(e)) return false;
      return true;
    case T::object:
      out_.push_back(kObject);
      Uint(j.size());
      // Each member is written as a length-prefixed key followed by its value, in the object's own
      // iteration order.
      for (auto it = j.begin(); it != j.end(); ++it) {
        Bytes(it.key());
        if (!Json(it.value())) return false;
      }
      return true;
    default: return false;
  }
}

uint64_t RecordReader::Uint() {
  uint64_t v = 0;
  // At most ten bytes are read (shifts 0 to 63); running out of input, or a tenth byte that still
  // has its continue flag set, marks failure and yields 0.
  for (int shift = 0; shift < 64; shift += 7) {
    if (p_ == end_) break;
    auto b = static_cast<uint8_t>(*p_++);
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return v;
  }
  failed_ = true;
  return 0;
}

int64_t RecordReader::Int() {
  uint64_t u = Uint();
  // This undoes the zigzag: ~(u&1)+1 is 0 for even u and all ones for odd u, so 3 gives 1 xor all
  // ones, which is -2.
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

bool RecordReader::Bool() {
  if (p_ == end_) {
    failed_ = true;
    return false;
  }
  // Any nonzero byte reads as true.
  return *p_++ != 0;
}

double RecordReader::Double() {
  double v = 0;
  // On a short input the reader moves to the end, so every later read also fails instead of
  // picking up misaligned bytes.
  if (end_ - p_ < static_cast<std::ptrdiff_t>(sizeof v)) {
    failed_ = true;
    p_ = end_;
    return v;
  }
  std::memcpy(&v, p_, sizeof v);
  p_ += sizeof v;
  return v;
}

std::string_view RecordReader::Take(uint64_t n) {
  // The check compares against the bytes that remain, as an unsigned value, so a huge length fails
  // here rather than moving p_ past end_; the returned view points into the input.
  if (n > static_cast<uint64_t>(end_ - p_)) {
    failed_ = true;
    p_ = end_;
    return {};
  }
  std::string_view s(p_, n);
  p_ += n;
  return s;
}

// If the length read fails it yields 0, so the result is an empty string and failed_ is already
// set.
std::string RecordReader::Bytes() { return std::string(Take(Uint())); }

std::vector<std::string> RecordReader::Strings() {
  std::vector<std::string> v;
  uint64_t n = Uint();
  // Each element reads at least a length, so a bogus count stops once the input runs out and
  // failed_ is set.
  for (uint64_t i = 0; i < n && !failed_; ++i) v.push_back(Bytes());
  return v;
}

base::Json RecordReader::Json() {
  if (p_ == end_) {
    failed_ = true;
    return nullptr;
  }
  // The kind byte written by RecordWriter::Json picks how the payload is read.
  switch (static_cast<uint8_t>(*p_++)) {
    case kNull: return nullptr;
    case kFalse: return false;
    case kTrue: return true;
    case kInt: return Int();
    case kUint: return Uint();
    case kFloat: return Double();
    case kString: return Bytes();
    case kArray: {
      base::Json a = base::Json::array();
      uint64_t n = Uint();
      for (uint64_t i = 0; i < n && !failed_; ++i) a.push_back(Json());
      return a;
    }
    case kObject: {
      base::Json o = base::Json::object();
      uint64_t n = Uint();
      for (uint64_t i = 0; i < n && !failed_; ++i) {
        std::string k = Bytes();
        // A key that repeats replaces the earlier value.
        o[k] = Json();
      }
      return o;
    }
    // An unknown kind byte ends the read, just as running out of input does.
    default:
      failed_ = true;
      p_ = end_;
      return nullptr;
  }
}

#if defined(__GLIBCXX__) && defined(__x86_64__)
// A new member needs its place in EncodeMessages and DecodeMessages.
static_assert(sizeof(Message) == 232 && sizeof(ToolCall) == 112, "update the message codec");
#endif

namespace {
// Texts shorter than this are written out: a reference would save nothing.
constexpr size_t kMinShared = 32;

// A text as length x 2 + 1 and an offset into the shared bytes, or as
// length x 2 and its bytes.
void writeText(RecordWriter& w, std::string& out, std::string_view s, const FindShared& shared) {
  // The FindShared function is asked only for texts of at least kMinShared bytes, and only when it
  // is set. A 40-byte text found at offset 100 becomes Uint(81), Uint(100); if it is not found, it
  // becomes Uint(80) followed by its 40 bytes.
  size_t at = s.size() >= kMinShared && shared ? shared(s) : std::string_view::npos;
  if (at != std::string_view::npos) {
    w.Uint(s.size() * 2 + 1);
    w.Uint(at);
    return;
  }
  w.Uint(s.size() * 2);
  out += s;
}

std::string readText(RecordReader& r, std::string_view shared) {
  uint64_t x = r.Uint();
  // An even header means the bytes are inline and header/2 bytes long.
  if (!(x & 1)) return std::string(r.Take(x / 2));
  uint64_t at = r.Uint();
  // The test is written as a subtraction so that at plus the length cannot overflow; a reference
  // outside shared yields an empty text and leaves the reader's failed flag unset.
  if (at > shared.size() || x / 2 > shared.size() - at) return {};
  return std::string(shared.substr(at, x / 2));
}
}  // namespace

// The writer and writeText append to the same out, so inline text bytes land in order between the
// fields around them.
bool EncodeMessages(const std::vector<Message>& msgs, std::string& out, const FindShared& shared) {
  RecordWriter w(out);
  w.Uint(msgs.size());
  for (const auto& m : msgs) {
    w.Bytes(m.role);
    writeText(w, out, m.text, shared);
    writeText(w, out, m.reasoning, shared);
    w.Strings(m.images);
    w.Uint(m.calls.size());
    for (const auto& c : m.calls) {
      w.Bytes(c.id);
      w.Bytes(c.name);
      if (!w.Json(c.args)) return false;
      w.Bytes(c.args_text);
    }
    w.Bytes(m.call_id);
    if (!w.Json(m.server)) return false;
    w.Bool(m.compacted);
    w.Int(m.prompt_tokens);
    w.Strings(m.image_data);
  }
  return true;
}

// Copies each message's role, re-encodes its text and reasoning through writeText, then reads past
// the rest only to measure it and appends those bytes unchanged. The result is true only when
// every byte of in was read without a failure.
bool ShareMessages(std::string_view in, std::string& out, const FindShared& shared) {
  RecordReader r(in);
  RecordWriter w(out);
  uint64_t n = r.Uint();
  w.Uint(n);
  for (uint64_t i = 0; i < n && !r.Failed(); ++i) {
    w.Bytes(r.Take(r.Uint()));  // role
    for (int k = 0; k < 2; ++k) {  // text, reasoning
      uint64_t x = r.Uint();
      // An odd header is already a reference, and it cannot be rewritten without the bytes it
      // points into.
      if (x & 1) return false;
      writeText(w, out, r.Take(x / 2), shared);
    }
    // The rest of the message as it is.
    const char* from = r.Pos();
    (void)r.Strings();
    // Calls are skipped in the order EncodeMessages writes them: id, name, args JSON, args_text.
    uint64_t calls = r.Uint();
    for (uint64_t k = 0; k < calls && !r.Failed(); ++k) {
      r.Take(r.Uint());
      r.Take(r.Uint());
      (void)r.Json();
      r.Take(r.Uint());
    }
    r.Take(r.Uint());
    (void)r.Json();
    (void)r.Bool();
    (void)r.Int();
    (void)r.Strings();
    // The untouched tail of the message is copied from the saved position to where the skip ended.
    if (!r.Failed()) out.append(from, static_cast<size_t>(r.Pos() - from));
  }
  // Trailing bytes after the last message also make the input invalid.
  return !r.Failed() && r.Pos() == in.data() + in.size();
}

// When reading fails, this returns the messages read so far, and the last of them may be only
// partly filled.
std::vector<Message> DecodeMessages(std::string_view in, std::string_view shared) {
  RecordReader r(in);
  std::vector<Message> out;
  uint64_t n = r.Uint();
  out.reserve(n);
  for (uint64_t i = 0; i < n && !r.Failed(); ++i) {
    Message& m = out.emplace_back();
    m.role = r.Bytes();
    m.text = readText(r, shared);
    m.reasoning = readText(r, shared);
    m.images = r.Strings();
    uint64_t calls = r.Uint();
    for (uint64_t k = 0; k < calls && !r.Failed(); ++k) {
      ToolCall& c = m.calls.emplace_back();
      c.id = r.Bytes();
      c.name = r.Bytes();
      c.args = r.Json();
      c.args_text = r.Bytes();
    }
    m.call_id = r.Bytes();
    m.server = r.Json();
    m.compacted = r.Bool();
    m.prompt_tokens = r.Int();
    m.image_data = r.Strings();
  }
  return out;
}

}  // namespace pelmora::agent
