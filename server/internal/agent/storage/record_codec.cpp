/*
 * Packs values into a byte string and reads them back. Unsigned integers are written as
 * little-endian 7-bit groups with a high continuation bit; signed integers are zigzag-mapped
 * first, doubles are copied as raw bytes, strings carry a length prefix, and each JSON value
 * starts with a one-byte kind tag. RecordReader walks the same bytes with a cursor; on truncated
 * or malformed input it sets failed_ and hands back zero or empty values, so loops stop on
 * Failed() instead of checking each read. Messages are encoded as a count followed by each
 * message's fields, and a hook sends the "text" and "reasoning" members either inline or as a
 * reference into shared bytes. decode reverses this with the matching hook, and ShareMessages
 * decodes and then re-encodes so that inline texts become references.
 */
#include "agent/storage/record_codec.h"

#include <cstring>

namespace pelmora::agent {

namespace {
// The tag is the first byte of every JSON value, and RecordReader::Json switches on the same
// names. Renumbering the kinds changes what bytes this process has already written would read back
// as.
enum JsonKind : uint8_t { kNull, kFalse, kTrue, kInt, kUint, kFloat, kString, kArray, kObject };
}  // namespace

// Low seven bits first, with the high bit set on every byte except the last. For example, 300 is
// written as 0xAC (44 | 0x80) followed by 0x02 (300 >> 7). A 64-bit value takes at most ten bytes.
void RecordWriter::Uint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

// Zigzag mapping: 0→0, -1→1, 1→2, -2→3. Small magnitudes of either sign therefore stay one byte,
// where a plain cast of -1 would take ten.
void RecordWriter::Int(int64_t v) {
  auto u = static_cast<uint64_t>(v);
  Uint((u << 1) ^ (v < 0 ? ~uint64_t{0} : 0));
}

// The host's own byte order, all eight bytes. -0.0 and NaN payloads survive unchanged, and the
// reader copies the bytes back the same way.
void RecordWriter::Double(double v) {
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

// Object members are written as key then value in iteration order, so the reader rebuilds them in
// the same order. After a false return, the bytes already appended stay in out_.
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
      for (auto it = j.begin(); it != j.end(); ++it) {
        Bytes(it.key());
        if (!Json(it.value())) return false;
      }
      return true;
    default: return false;
  }
}

// The shift runs 0, 7, …, 63, which allows ten bytes. Running out of input, or ten bytes that all
// have the continuation bit set, falls through to the failure path and yields 0.
uint64_t RecordReader::Uint() {
  uint64_t v = 0;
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
  // Undoes the zigzag mapping: ~(u & 1) + 1 is 0 for even u and all ones for odd u. For example, u
  // = 3 gives 1 ^ ~0 = -2.
  return static_cast<int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

bool RecordReader::Bool() {
  if (p_ == end_) {
    failed_ = true;
    return false;
  }
  // Any nonzero byte reads as true, although the writer only writes 0 or 1.
  return *p_++ != 0;
}

double RecordReader::Double() {
  double v = 0;
  if (end_ - p_ < static_cast<std::ptrdiff_t>(sizeof v)) {
    failed_ = true;
    // Moving p_ to the end makes every later read fail as well, so a record cut short inside a
    // double does not resynchronise on its remaining bytes.
    p_ = end_;
    return v;
  }
  std::memcpy(&v, p_, sizeof v);
  p_ += sizeof v;
  return v;
}

std::string_view RecordReader::Take(uint64_t n) {
  // n usually comes straight from the input, so it is checked against the bytes left before any
  // view is made. On failure the rest of the input is consumed.
  if (n > static_cast<uint64_t>(end_ - p_)) {
    failed_ = true;
    p_ = end_;
    return {};
  }
  std::string_view s(p_, n);
  p_ += n;
  return s;
}

// If the length itself failed to read, it is 0 and Take gives an empty view.
std::string RecordReader::Bytes() { return std::string(Take(Uint())); }

std::vector<std::string> RecordReader::Strings() {
  std::vector<std::string> v;
  uint64_t n = Uint();
  // The loop stops once the reader has failed, so a corrupt count ends after the input runs out
  // rather than after n iterations.
  for (uint64_t i = 0; i < n && !failed_; ++i) v.push_back(Bytes());
  return v;
}

base::Json RecordReader::Json() {
  if (p_ == end_) {
    failed_ = true;
    return nullptr;
  }
  // Each case mirrors one branch of RecordWriter::Json. Numbers keep their kind (int, unsigned or
  // float), because the reader picks it from the tag, not from the value.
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
        // A repeated key overwrites the earlier value instead of adding a second member.
        o[k] = Json();
      }
      return o;
    }
    // An unknown tag leaves nothing reliable to parse, so the whole remainder is given up.
    default:
      failed_ = true;
      p_ = end_;
      return nullptr;
  }
}

namespace {
// Texts shorter than this are written out: a reference would save nothing.
constexpr size_t kMinShared = 32;

// A text as length x 2 + 1 and an offset into the shared bytes, or as
// length x 2 and its bytes.
void writeText(RecordWriter& w, std::string& out, std::string_view s, const FindShared& shared) {
  // Only texts of at least kMinShared bytes, and only when a finder was given, are looked up. A
  // 40-byte text found at offset 100 writes Uint(81) then Uint(100); if it is not found, Uint(80)
  // is written and the 40 bytes follow. Those bytes are appended raw because the doubled length
  // already stands in for Bytes' length prefix.
  size_t at = s.size() >= kMinShared && shared ? shared(s) : std::string_view::npos;
  if (at != std::string_view::npos) {
    w.Uint(s.size() * 2 + 1);
    w.Uint(at);
    return;
  }
  w.Uint(s.size() * 2);
  out += s;
}

// With refs, a reference is only noted there.
std::string readText(RecordReader& r, std::string_view shared, bool* refs) {
  uint64_t x = r.Uint();
  // An even first number means the text follows inline, and its length is x / 2.
  if (!(x & 1)) return std::string(r.Take(x / 2));
  uint64_t at = r.Uint();
  // The reference is noted even when its range turns out not to fit the shared bytes.
  if (refs) *refs = true;
  // Written as at > size first, then length against size - at, so that at + length cannot
  // overflow. A reference outside the shared bytes reads as an empty text without failing the
  // reader.
  if (at > shared.size() || x / 2 > shared.size() - at) return {};
  return std::string(shared.substr(at, x / 2));
}

// Message texts and reasoning through the shared bytes.
struct SharedWriter {
  RecordWriter* w;
  std::string* out;
  const FindShared* shared;
  // Returning false for any other key lets FieldWriter write that member with plain Bytes.
  bool operator()(const char* key, const std::string& s) const {
    if (!isText(key)) return false;
    writeText(*w, *out, s, *shared);
    return true;
  }
  static bool isText(std::string_view key) { return key == "text" || key == "reasoning"; }
};

struct SharedReader {
  RecordReader* r;
  std::string_view shared;
  bool* refs;  // when set, a reference is noted there
  // This hook must accept exactly the keys SharedWriter accepts; otherwise reader and writer would
  // disagree on the layout of a member.
  bool operator()(const char* key, std::string& s) const {
    if (!SharedWriter::isText(key)) return false;
    s = readText(*r, shared, refs);
    return true;
  }
};

// Decodes onto the end of out; the messages before from are read and dropped.
void decode(std::string_view in, std::string_view shared, bool* refs, bool* whole, std::vector<Message>& out,
            size_t from = 0) {
  RecordReader r(in);
  uint64_t n = r.Uint();
  out.reserve(out.size() + (n > from ? n - from : 0));
  FieldReader<SharedReader> f(r, SharedReader{&r, shared, refs});
  // skipped is reset for each message because list members are read by appending. Without the
  // reset, its lists would keep growing across every skipped message.
  Message skipped;
  for (uint64_t i = 0; i < n && !r.Failed(); ++i) {
    if (i < from) {
      skipped = Message();
      fields(f, skipped);
    } else {
      fields(f, out.emplace_back());
    }
  }
  // The input counts as whole only if nothing failed and every byte was consumed; trailing bytes
  // after the last message make it false.
  if (whole) *whole = !r.Failed() && r.Pos() == in.data() + in.size();
}
}  // namespace

bool EncodeMessages(const std::vector<Message>& msgs, std::string& out, const FindShared& shared) {
  // Room for the texts at once (and a little more for the rest): a long
  // answer is copied in once, not again each time the bytes outgrow their room.
  size_t texts = 0;
  for (const auto& m : msgs) texts += m.text.size() + m.reasoning.size();
  // For example, two messages holding 10,000 text bytes reserve 10,000 + 156 + 512 + 64 bytes
  // beyond what out already holds.
  out.reserve(out.size() + texts + texts / 64 + 256 * msgs.size() + 64);
  RecordWriter w(out);
  // The count comes first, and CountMessages reads only this number.
  w.Uint(msgs.size());
  FieldWriter<SharedWriter> f(w, SharedWriter{&w, &out, &shared});
  for (const auto& m : msgs) fields(f, m);
  // false if any message held a JSON value without a compact form. out then still holds the bytes
  // written up to that point.
  return f.ok;
}

bool ShareMessages(std::string_view in, std::string& out, const FindShared& shared) {
  bool refs = false, whole = false;
  std::vector<Message> msgs;
  decode(in, {}, &refs, &whole, msgs);
  // Decoding with empty shared bytes and then re-encoding works only for input that holds no
  // references yet; such references would have read as empty texts. The && chain skips encoding,
  // and leaves out untouched, when the input is not whole or holds references.
  return whole && !refs && EncodeMessages(msgs, out, shared);
}

// There is no failure signal: a truncated input gives the messages read up to the break, and the
// last one may be incomplete.
std::vector<Message> DecodeMessages(std::string_view in, std::string_view shared) {
  std::vector<Message> out;
  decode(in, shared, nullptr, nullptr, out);
  return out;
}

void DecodeMessagesInto(std::string_view in, std::string_view shared, std::vector<Message>& out, size_t from) {
  decode(in, shared, nullptr, nullptr, out, from);
}

size_t CountMessages(std::string_view in) {
  RecordReader r(in);
  uint64_t n = r.Uint();
  // A count that cannot be read gives 0. Nothing checks that the messages it announces are
  // actually present.
  return r.Failed() ? 0 : static_cast<size_t>(n);
}

}  // namespace pelmora::agent
