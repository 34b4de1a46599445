// Request bodies read through their field lists.
#include <gtest/gtest.h>

#include "agent/appserver.h"
#include "agent/fields.h"

namespace pelmora::agent {
namespace {

// The readers that came before the field lists, kept here to show that
// reading from the lists accepts, refuses and fills exactly as they did.
namespace handread {

using base::CheckKnown;
using base::JsonReader;

template <class R>
struct Read {
  bool ok;
  R rec;
};

Read<TurnInput> turn(const Json& j) {
  TurnInput in;
  if (CheckKnown(j, {"text", "images", "mode"})) return {false, in};
  JsonReader r(j);
  r.Str("text", in.text).StrList("images", in.images).Str("mode", in.mode);
  return {!r.err(), in};
}
Read<ThreadPatch> threadPatch(const Json& j) {
  ThreadPatch p;
  if (CheckKnown(j, {"title", "project_id"})) return {false, p};
  JsonReader r(j);
  r.OptStr("title", p.title).OptStr("project_id", p.project_id);
  return {!r.err(), p};
}
Read<NewThread> newThread(const Json& j) {
  NewThread t;
  if (CheckKnown(j, {"title", "project_id"})) return {false, t};
  JsonReader r(j);
  r.Str("title", t.title).Str("project_id", t.project_id);
  return {!r.err(), t};
}
Read<NewProject> newProject(const Json& j) {
  NewProject p;
  if (CheckKnown(j, {"name", "workspace_id"})) return {false, p};
  JsonReader r(j);
  r.Str("name", p.name).Str("workspace_id", p.workspace_id);
  return {!r.err(), p};
}
Read<MemoryBody> memory(const Json& j) {
  MemoryBody b;
  if (CheckKnown(j, {"scope", "project_id", "workspace_id", "path", "content", "new_path", "revision_id"}))
    return {false, b};
  JsonReader r(j);
  r.Str("scope", b.scope).Str("project_id", b.project_id).Str("workspace_id", b.workspace_id).Str("path", b.path);
  r.Str("content", b.content).Str("new_path", b.new_path).Str("revision_id", b.revision_id);
  return {!r.err(), b};
}
Read<MemorySettings> settings(const Json& j) {
  MemorySettings s{false, false};
  if (CheckKnown(j, {"inject", "auto"})) return {false, s};
  JsonReader r(j);
  r.Bool("inject", s.inject).Bool("auto", s.automatic);
  return {!r.err(), s};
}
bool callParams(const Json& p) {
  if (p.is_null()) return true;
  if (!p.is_object()) return false;
  std::string text;
  std::vector<std::string> list;
  std::optional<std::string> projectID;
  int64_t since = 0;
  JsonReader r(p);
  for (const char* key : {"id", "title", "text", "mode", "turn_id", "name"}) r.Str(key, text);
  r.StrList("images", list).OptStr("project_id", projectID).Int("since", since);
  return !r.err();
}

}  // namespace handread

// Every body of the table through both readers: the same verdict and, when
// accepted, the same members.
TEST(Records, RequestBodiesReadAsTheHandWrittenReadersDid) {
  const char* bodies[] = {
      R"({})",
      R"({"text":"hi","images":["a","b"],"mode":"plan"})",
      R"({"TEXT":"hi","Images":["a"]})",
      R"({"text":"hi","text":"again"})",
      R"({"text":1})",
      R"({"text":null,"images":null,"mode":null})",
      R"({"images":"a"})",
      R"({"images":["a",1]})",
      R"({"images":[]})",
      R"({"text":"hi","extra":1})",
      R"({"extra":null})",
      R"({"title":"t","project_id":"p"})",
      R"({"title":"t","project_id":null})",
      R"({"title":"","project_id":""})",
      R"({"Title":"t","PROJECT_ID":"p"})",
      R"({"title":["t"]})",
      R"({"project_id":5})",
      R"({"name":"n","workspace_id":"w"})",
      R"({"name":true})",
      R"({"workspace_id":{}})",
      R"({"scope":"project","project_id":"p","path":"a.md","content":"x","new_path":"b.md","revision_id":"r"})",
      R"({"scope":"user","workspace_id":"w","path":"MEMORY.md"})",
      R"({"path":7})",
      R"({"revision_id":[1]})",
      R"({"inject":true,"auto":false})",
      R"({"INJECT":false})",
      R"({"inject":"true"})",
      R"({"auto":1})",
      R"({"auto":null})",
      R"({"id":"t","turn_id":"u","since":3,"name":"n"})",
      R"({"since":1.5})",
      R"({"since":"3"})",
      R"({"since":9223372036854775807})",
      R"({"turn_id":false})",
      R"([])",
      R"("text")",
      R"(null)",
  };
  auto same = [](const auto& old, auto now, const std::string& body) {
    Error err = DecodeStrict(Json::parse(body), now);
    EXPECT_EQ(old.ok, !err) << body;
    if (old.ok && !err) EXPECT_EQ(JsonWriter::encode(old.rec), JsonWriter::encode(now)) << body;
  };
  for (const char* b : bodies) {
    Json j = Json::parse(b);
    // HTTP bodies are objects (a null one reads as empty) before they reach a record.
    if (j.is_object() || j.is_null()) {
      Json body = j.is_null() ? Json::object() : j;
      std::string text = body.dump();
      same(handread::turn(body), TurnInput{}, text);
      same(handread::threadPatch(body), ThreadPatch{}, text);
      same(handread::newThread(body), NewThread{}, text);
      same(handread::newProject(body), NewProject{}, text);
      same(handread::memory(body), MemoryBody{}, text);
      same(handread::settings(body), MemorySettings{false, false}, text);
    }
    EXPECT_EQ(handread::callParams(j), !CheckCallParams(j)) << b;
  }
}

}  // namespace
}  // namespace pelmora::agent
