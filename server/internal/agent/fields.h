// Field lists: each record names its members once, in wire order, and that
// one list drives every form of the record (the JSON below, the compact
// binary form in record_codec.h).
//
// A list is a function template found by argument-dependent lookup:
//
//   template <class V, Rec<Thing> R>
//   void fields(V& v, R& t) { v.req("id", t.id).opt("note", t.note); }
//
// req members are always written, opt members are left out of JSON when empty
// (empty text or list, zero, false, absent), nullable members are written as
// null when empty; all are read alike. internal members are kept by the
// in-memory binary form only and never reach JSON.
// Members may be text, booleans, int, int64_t, double, Time, Json, wire enums
// (with ToWire and FromWire overloads), optionals, lists of text, of int and
// of fixed-size arrays of int, maps of text to int64_t, double or records,
// records with their own list, and lists of those.
//
// Request bodies have lists too: DecodeStrict reads one and refuses members
// its list does not name (HTTP bodies), JsonRecordReader::decode ignores them
// (the line protocol's params).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/memory/memory.h"
#include "agent/records.h"

namespace pelmora::agent {

// Satisfied by T and const T, so one list serves writing and reading.
template <class R, class T>
concept Rec = std::same_as<std::remove_const_t<R>, T>;

// A base for visitors that treat opt, nullable and internal members as req ones.
template <class D>
struct Alike {
  template <class T>
  D& opt(const char* key, T& v) {
    return static_cast<D*>(this)->req(key, v);
  }
  template <class T>
  D& nullable(const char* key, T& v) {
    return static_cast<D*>(this)->req(key, v);
  }
  template <class T>
  D& internal(const char* key, T& v) {
    return static_cast<D*>(this)->req(key, v);
  }
};

// True when e's wire word is w (e is then set).
bool FromWire(std::string_view w, TurnStatus& e);
bool FromWire(std::string_view w, ItemStatus& e);
bool FromWire(std::string_view w, ItemType& e);
bool FromWire(std::string_view w, EventType& e);

template <class T>
inline constexpr bool kIsArray = false;
template <class T, size_t N>
inline constexpr bool kIsArray<std::array<T, N>> = true;
// A list of fixed-size arrays (false for a type without elements).
template <class T>
concept ArrayList = kIsArray<typename T::value_type>;

// Writes a record's JSON object through its field list.
class JsonWriter {
 public:
  Json j = Json::object();
  template <class T>
  JsonWriter& req(const char* key, const T& v) {
    j[key] = put(v);
    return *this;
  }
  template <class T>
  JsonWriter& opt(const char* key, const T& v) {
    if (!empty(v)) j[key] = put(v);
    return *this;
  }
  template <class T>
  JsonWriter& nullable(const char* key, const T& v) {
    j[key] = empty(v) ? Json() : put(v);
    return *this;
  }
  template <class T>
  JsonWriter& internal(const char*, const T&) {
    return *this;
  }
  template <class R>
  static Json encode(const R& rec) {
    JsonWriter w;
    fields(w, rec);
    return std::move(w.j);
  }

 private:
  template <class T>
  static bool empty(const T& v) {
    if constexpr (std::is_same_v<T, Json>)
      return v.is_null();
    else if constexpr (std::is_arithmetic_v<T>)
      return v == T{};
    else if constexpr (requires { v.has_value(); })
      return !v.has_value();
    else
      return v.empty();
  }
  template <class T>
  static Json put(const T& v) {
    if constexpr (std::is_same_v<T, Time>)
      return base::FormatRFC3339(v);
    else if constexpr (std::is_enum_v<T>)
      return ToWire(v);
    else if constexpr (std::is_same_v<T, Json> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>)
      return v;
    else if constexpr (requires { v.has_value(); })
      return put(*v);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
      return Json(v);
    else if constexpr (requires { v.begin()->second; }) {
      Json m = Json::object();
      for (const auto& [k, e] : v) m[k] = put(e);  // std::map: sorted keys
      return m;
    } else if constexpr (requires { v.begin(); }) {
      Json a = Json::array();
      for (const auto& e : v) a.push_back(put(e));
      return a;
    } else
      return encode(v);
  }
};

// Reads a record's JSON object through its field list. Absent and null
// members keep their value; a member of the wrong kind is an error naming it
// (a nested member by its path, "peak.hours").
class JsonRecordReader {
 public:
  // path: the names of the members that hold this record, each followed by ".".
  explicit JsonRecordReader(const Json& j, std::string path = {}) : j_(j), path_(std::move(path)) {
    if (!j.is_object() && !j.is_null()) err = base::NewError("json: expected an object");
  }
  Error err;
  template <class T>
  JsonRecordReader& req(const char* key, T& v) {
    const Json* m = base::Member(j_, key);
    if (!err && m && !m->is_null()) err = get(std::string(key), *m, v);
    return *this;
  }
  template <class T>
  JsonRecordReader& opt(const char* key, T& v) {
    return req(key, v);
  }
  template <class T>
  JsonRecordReader& nullable(const char* key, T& v) {
    return req(key, v);
  }
  template <class T>
  JsonRecordReader& internal(const char*, T&) {
    return *this;
  }
  template <class R>
  static Error decode(const Json& j, R& rec, std::string path = {}) {
    JsonRecordReader r(j, std::move(path));
    if (!r.err) fields(r, rec);
    return r.err;
  }

 private:
  const Json& j_;
  std::string path_;
  Error want(const std::string& key, const char* what) const {
    return base::NewError("json: member " + path_ + key + " must be " + what);
  }
  static bool toInt(const Json& m, int& v) {
    int64_t n;
    if (!base::AsInt64(m, &n) || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
      return false;
    v = static_cast<int>(n);
    return true;
  }
  template <class T>
  Error get(const std::string& key, const Json& m, T& v) const {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!m.is_string()) return want(key, "a string");
      v = m.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!m.is_boolean()) return want(key, "a boolean");
      v = m.get<bool>();
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (!base::AsInt64(m, &v)) return want(key, "an integer");
    } else if constexpr (std::is_same_v<T, int>) {
      if (!toInt(m, v)) return want(key, "an integer");
    } else if constexpr (std::is_same_v<T, double>) {
      if (!m.is_number()) return want(key, "a number");
      v = m.get<double>();
    } else if constexpr (std::is_same_v<T, Time>) {
      auto t = m.is_string() ? base::ParseRFC3339(m.get<std::string>()) : std::nullopt;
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
        if (!base::AsInt64(it.value(), &n)) return base::NewError("json: " + path_ + key + " must hold integers");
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
};

// Collects a list's JSON member names (internal members have none).
struct KeyList : Alike<KeyList> {
  std::vector<std::string_view> keys;
  template <class T>
  KeyList& req(const char* key, const T&) {
    keys.push_back(key);
    return *this;
  }
  template <class T>
  KeyList& internal(const char*, const T&) {
    return *this;
  }
  template <class R>
  static std::vector<std::string_view> of() {
    KeyList k;
    const R probe{};
    fields(k, probe);
    return std::move(k.keys);
  }
};

// Reads a strict body: as JsonRecordReader::decode, and a member that R's list does
// not name (letter case aside) is an error.
template <class R>
Error DecodeStrict(const Json& j, R& rec) {
  static const std::vector<std::string_view> known = KeyList::of<R>();
  if (Error err = base::CheckKnown(j, known)) return err;
  return JsonRecordReader::decode(j, rec);
}

// The agent records' lists.

template <class V, Rec<Thread> R>
void fields(V& v, R& t) {
  v.req("id", t.id).req("title", t.title).req("target", t.target).opt("project_id", t.project_id);
  v.opt("parent_id", t.parent_id).opt("agent_name", t.agent_name).req("running", t.running);
  v.req("created_at", t.created_at).req("updated_at", t.updated_at);
}

template <class V, Rec<NewThread> R>
void fields(V& v, R& t) {
  v.opt("title", t.title).opt("project_id", t.project_id);
}

template <class V, Rec<ThreadPatch> R>
void fields(V& v, R& p) {
  v.opt("title", p.title).opt("project_id", p.project_id);
}

template <class V, Rec<NewProject> R>
void fields(V& v, R& p) {
  v.req("name", p.name).opt("workspace_id", p.workspace_id);
}

template <class V, Rec<ProjectPatch> R>
void fields(V& v, R& p) {
  v.req("name", p.name);
}

template <class V, Rec<MemoryBody> R>
void fields(V& v, R& b) {
  v.opt("scope", b.scope).opt("project_id", b.project_id).opt("workspace_id", b.workspace_id);
  v.opt("path", b.path).opt("content", b.content).opt("new_path", b.new_path).opt("revision_id", b.revision_id);
}

template <class V, Rec<MemorySettings> R>
void fields(V& v, R& s) {
  v.req("inject", s.inject).req("auto", s.automatic);
}

template <class V, Rec<Project> R>
void fields(V& v, R& p) {
  v.req("id", p.id).req("name", p.name).opt("workspace_id", p.workspace_id).opt("team", p.team);
  v.opt("role", p.role).opt("visibility", p.visibility).req("created_at", p.created_at);
}

template <class V, Rec<Usage> R>
void fields(V& v, R& u) {
  v.req("model", u.model).req("input_tokens", u.input_tokens).req("cached_tokens", u.cached_tokens);
  v.req("output_tokens", u.output_tokens).req("reasoning_tokens", u.reasoning_tokens);
  v.req("model_calls", u.model_calls).opt("tool_calls", u.tool_calls).req("credits", u.credits);
  v.opt("estimated", u.estimated).internal("cost_nano", u.cost_nano).internal("credits_milli", u.credits_milli);
}

template <class V, Rec<Turn> R>
void fields(V& v, R& t) {
  v.req("id", t.id).req("thread_id", t.thread_id).req("status", t.status).opt("error", t.error);
  v.opt("usage", t.usage).req("created_at", t.created_at).opt("completed_at", t.completed_at);
}

template <class V, Rec<TurnInput> R>
void fields(V& v, R& in) {
  v.req("text", in.text).opt("images", in.images).opt("mode", in.mode);
}

template <class V, Rec<FileChange> R>
void fields(V& v, R& c) {
  v.req("path", c.path).req("kind", c.kind).req("diff", c.diff);
}

template <class V, Rec<SearchResult> R>
void fields(V& v, R& r) {
  v.req("title", r.title).req("url", r.url).opt("snippet", r.snippet).opt("site_name", r.site_name);
  v.opt("site_icon", r.site_icon);
}

template <class V, Rec<Item> R>
void fields(V& v, R& it) {
  v.req("id", it.id).req("turn_id", it.turn_id).req("type", it.type).req("status", it.status);
  v.opt("text", it.text).opt("images", it.images).opt("command", it.command).opt("cwd", it.cwd);
  v.opt("output", it.output).opt("exit_code", it.exit_code).opt("changes", it.changes);
  v.opt("action", it.action).opt("query", it.query).opt("results", it.results).opt("kind", it.kind);
  v.opt("title", it.title).opt("url", it.url).opt("path", it.path).opt("agent_ids", it.agent_ids);
}

template <class V, Rec<Event> R>
void fields(V& v, R& e) {
  v.req("seq", e.seq).req("turn_id", e.turn_id).req("type", e.type).opt("turn", e.turn).opt("item", e.item);
  v.opt("item_id", e.item_id).opt("field", e.field).opt("delta", e.delta);
}

template <class V, Rec<TurnDetail> R>
void fields(V& v, R& d) {
  v.req("turn", d.turn).req("items", d.items).req("last_seq", d.last_seq);
}

template <class V, Rec<ThreadDetail> R>
void fields(V& v, R& d) {
  v.req("thread", d.thread).req("turns", d.turns);
}

template <class V, Rec<Attachment> R>
void fields(V& v, R& a) {
  v.req("id", a.id).req("mime", a.mime).req("size", a.size).req("url", a.url).req("created_at", a.created_at);
}

template <class V, Rec<CallUsage> R>
void fields(V& v, R& u) {
  v.req("model", u.model).req("cache_hit", u.cache_hit).req("cache_miss", u.cache_miss).req("output", u.output);
  v.req("reasoning", u.reasoning).opt("estimated", u.estimated);
}

template <class V, Rec<ToolCall> R>
void fields(V& v, R& c) {
  v.req("id", c.id).req("name", c.name).req("args", c.args).internal("args_text", c.args_text);
}

template <class V, Rec<Message> R>
void fields(V& v, R& m) {
  v.req("role", m.role).opt("text", m.text).opt("reasoning", m.reasoning).opt("images", m.images);
  v.opt("calls", m.calls).opt("call_id", m.call_id).opt("server", m.server).opt("compacted", m.compacted);
  v.opt("prompt_tokens", m.prompt_tokens).internal("image_data", m.image_data);
}

template <class V, Rec<ToolSpec> R>
void fields(V& v, R& s) {
  v.req("name", s.name).req("description", s.description).req("schema", s.schema);
}

template <class V, Rec<ChildResult> R>
void fields(V& v, R& c) {
  v.req("agent_id", c.agent_id).req("name", c.name).req("status", c.status).opt("reply", c.reply);
}

}  // namespace pelmora::agent
