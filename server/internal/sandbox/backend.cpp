/*
 * Gives the sandbox records their JSON form and bounds the diffs kept for file changes. Each
 * record has one field list, a template over a visitor; agent::JsonWriter walks it to encode and
 * the Lenient reader below walks it to decode, so a key added to a list is both written and read.
 * Lenient reads scalar members through base::JsonReader and any other member as an array of nested
 * records, skipping all later keys once an error is seen. TooLargeDiff and KeptDiff both yield the
 * two diff header lines followed by a marker line, the first without any diff and the second by
 * cutting an oversized one.
 */
#include "sandbox/backend.h"

#include <type_traits>

#include "agent/fields.h"
#include "base/words.h"

namespace pelmora::sandbox {

const Error ErrFileNotFound = base::NewError("file not found");

static const std::string* word(EntryType t) {
  static const std::string w[] = {"file", "dir", "link"};
  switch (t) {
    case EntryType::File: return &w[0];
    case EntryType::Dir: return &w[1];
    case EntryType::Link: return &w[2];
  }
  return nullptr;
}

// Both directions go through base's word helpers for EntryType.
const std::string& ToWire(EntryType t) { return base::WordOf(t); }
std::optional<EntryType> ParseEntryType(std::string_view w) { return base::ParseWord<EntryType>(w); }

// Found by the field-list visitors through argument-dependent lookup.
using agent::Rec;

// Each list names a record's JSON keys; the same list drives ToJSON and FromJSON, so the two stay
// in step.
template <class V, Rec<ExecRequest> R>
void fields(V& v, R& r) {
  v.req("command", r.command).opt("cwd", r.cwd).opt("timeout", r.timeout).opt("background", r.background);
}

template <class V, Rec<ExecEvent> R>
void fields(V& v, R& e) {
  v.opt("out", e.out).opt("exit", e.exit).opt("error", e.error);
}

template <class V, Rec<Entry> R>
void fields(V& v, R& e) {
  v.req("name", e.name).req("type", e.type).opt("size", e.size);
}

template <class V, Rec<Listing> R>
void fields(V& v, R& l) {
  v.req("entries", l.entries).opt("truncated", l.truncated);
}

template <class V, Rec<WriteResult> R>
void fields(V& v, R& w) {
  v.req("kind", w.kind).req("diff", w.diff);
}

namespace {

// Reads a record through its list with the lenient base reader, whose
// errors name the member as peers have always seen them.
struct Lenient : agent::Alike<Lenient> {
  explicit Lenient(const Json& j) : r(j), j(j) {}
  base::JsonReader r;
  const Json& j;
  Error list;
  // A reader error wins over an array error; either one makes later req calls return at once.
  Error err() const { return r.err() ? r.err() : list; }
  template <class T>
  Lenient& req(const char* key, T& v) {
    if (err()) return *this;
    if constexpr (std::is_same_v<T, std::string>)
      r.Str(key, v);
    else if constexpr (std::is_same_v<T, int64_t>)
      r.Int(key, v);
    else if constexpr (std::is_same_v<T, bool>)
      r.Bool(key, v);
    else if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
      // An optional integer is set only when its key is present and reads as an integer; otherwise
      // it keeps its value.
      int64_t n = 0;
      if (r.Has(key) && !r.Int(key, n).err()) v = n;
    } else {
      // Any other member type is read as an array of records: a missing or null key leaves it
      // unchanged, and a value that is not an array is an error.
      const Json* m = base::Member(j, key);
      if (!m || m->is_null()) return *this;
      if (!m->is_array()) {
        list = base::NewError(std::string(key) + ": want an array");
        return *this;
      }
      // Each element gets its own Lenient; the first element error is kept and ends the loop, so v
      // holds only the elements before it.
      for (const auto& e : *m) {
        typename T::value_type rec;
        Lenient er(e);
        fields(er, rec);
        if ((list = er.err())) return *this;
        v.push_back(std::move(rec));
      }
    }
    return *this;
  }
  template <class R>
  static Error decode(const Json& j, R& rec) {
    Lenient r(j);
    fields(r, rec);
    return r.err();
  }
};
}  // namespace

Json ToJSON(const ExecRequest& r) { return agent::JsonWriter::encode(r); }
Json ToJSON(const ExecEvent& e) { return agent::JsonWriter::encode(e); }
Json ToJSON(const Entry& e) { return agent::JsonWriter::encode(e); }
Json ToJSON(const Listing& l) { return agent::JsonWriter::encode(l); }
Json ToJSON(const WriteResult& w) { return agent::JsonWriter::encode(w); }

Error FromJSON(const Json& j, ExecRequest& out) { return Lenient::decode(j, out); }
Error FromJSON(const Json& j, ExecEvent& out) { return Lenient::decode(j, out); }
Error FromJSON(const Json& j, Listing& out) { return Lenient::decode(j, out); }
Error FromJSON(const Json& j, WriteResult& out) { return Lenient::decode(j, out); }

std::string TooLargeDiff(const std::string& path) {
  return "--- a/" + path + "\n+++ b/" + path + "\n\\ diff too large to keep\n";
}

// Diffs up to kMaxKeptDiff pass through unchanged; a longer one keeps its two header lines and
// then the marker, as in the wide.txt case, whose diff became its --- and +++ lines and the
// marker.
std::string KeptDiff(std::string diff) {
  if (diff.size() <= kMaxKeptDiff) return diff;
  size_t first = diff.find('\n');
  size_t second = first == std::string::npos ? first : diff.find('\n', first + 1);
  // With fewer than two newlines, or header lines passing 4096 bytes, only the marker is returned.
  if (second == std::string::npos || second > 4096) return "\\ diff too large to keep\n";
  diff.resize(second + 1);
  diff += "\\ diff too large to keep\n";
  // Frees the memory the long diff held now that it has been cut.
  diff.shrink_to_fit();
  return diff;
}

}  // namespace pelmora::sandbox
