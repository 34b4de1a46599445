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
// Reading is base::JsonReader's (base/json.h), the one JSON reader. Request
// bodies have lists too: DecodeStrict reads one and refuses members its list
// does not name (HTTP bodies), base::JsonReader::decode ignores them (the line
// protocol's params).
#pragma once

#include <concepts>
#include <cstdint>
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

// True for a member that opt leaves out of JSON and nullable writes as null:
// null JSON, zero, false, absent, empty text or list. Both JSON writers
// (JsonWriter, JsonText) decide by it.
template <class T>
bool EmptyMember(const T& v) {
  if constexpr (std::is_same_v<T, Json>)
    return v.is_null();
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else
    return v.empty();
}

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
    if (!EmptyMember(v)) j[key] = put(v);
    return *this;
  }
  template <class T>
  JsonWriter& nullable(const char* key, const T& v) {
    j[key] = EmptyMember(v) ? Json() : put(v);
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

// Reads a strict body: as base::JsonReader::decode, and a member that R's list
// does not name (letter case aside) is an error.
template <class R>
Error DecodeStrict(const Json& j, R& rec) {
  static const std::vector<std::string_view> known = KeyList::of<R>();
  if (Error err = base::CheckKnown(j, known)) return err;
  return base::JsonReader::decode(j, rec);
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
