// Request bodies read through their field lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "agent/appserver.h"
#include "agent/fields.h"
#include "agent/json_text.h"

namespace pelmora::agent {
namespace {

// The readers that came before the field lists, kept here to show that
// reading from the lists accepts, refuses and fills exactly as they did.
namespace handread {

using base::CheckKnown;
using base::JsonReader;

// Pairs a hand reader's verdict with the record it filled; rec is returned even when ok is false,
// but the table only compares it when both readers accept.
template <class R>
struct Read {
  bool ok;
  R rec;
};

// A truthy CheckKnown result refuses the body before any member is read; the chained reads then
// report any type failure through err().
Read<TurnInput> turn(const Json& j) {
  TurnInput in;
  if (CheckKnown(j, {"text", "images", "mode"})) return {false, in};
  JsonReader r(j);
  r.Str("text", in.text).StrList("images", in.images).Str("mode", in.mode);
  return {!r.err(), in};
}
// OptStr fills std::optional members, so a key left out can stay unset instead of reading as an
// empty string.
Read<ThreadPatch> threadPatch(const Json& j) {
  ThreadPatch p;
  if (CheckKnown(j, {"title", "project_id"})) return {false, p};
  JsonReader r(j);
  r.OptStr("title", p.title).OptStr("project_id", p.project_id);
  return {!r.err(), p};
}
// Same allowed keys as threadPatch, but both are read with Str into plain strings.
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
// All seven memory keys are allowed together; which of them a given request needs is not checked
// here.
Read<MemoryBody> memory(const Json& j) {
  MemoryBody b;
  if (CheckKnown(j, {"scope", "project_id", "workspace_id", "path", "content", "new_path", "revision_id"}))
    return {false, b};
  JsonReader r(j);
  r.Str("scope", b.scope).Str("project_id", b.project_id).Str("workspace_id", b.workspace_id).Str("path", b.path);
  r.Str("content", b.content).Str("new_path", b.new_path).Str("revision_id", b.revision_id);
  return {!r.err(), b};
}
// Both flags start false, and the table gives the field-list reader the same start, so absent keys
// encode alike.
Read<MemorySettings> settings(const Json& j) {
  MemorySettings s{false, false};
  if (CheckKnown(j, {"inject", "auto"})) return {false, s};
  JsonReader r(j);
  r.Bool("inject", s.inject).Bool("auto", s.automatic);
  return {!r.err(), s};
}
// Checks call params without filling a record: null is accepted and a non-object is refused. Each
// known key is only type-checked, and the six text keys share one scratch string. There is no
// CheckKnown call, so extra keys are not refused.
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
  // Covers case-changed and duplicate keys, wrong types, nulls, unknown keys, empty strings, a
  // float and the largest int64 for "since", and non-object tops; every body goes to every reader,
  // so most readers refuse most bodies.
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
  // Reads the body into a fresh record with DecodeStrict and requires the same accept or refuse
  // verdict; accepted records must encode through JsonWriter to the same text.
  auto same = [](const auto& old, auto now, const std::string& body) {
    Error err = DecodeStrict(Json::parse(body), now);
    EXPECT_EQ(old.ok, !err) << body;
    if (old.ok && !err) {
      EXPECT_EQ(JsonWriter::encode(old.rec), JsonWriter::encode(now)) << body;
    }
  };
  // Arrays and strings skip the record readers and only reach the call-params comparison below.
  for (const char* b : bodies) {
    Json j = Json::parse(b);
    // HTTP bodies are objects (a null one reads as empty) before they reach a record.
    if (j.is_object() || j.is_null()) {
      // The re-dumped body labels failures; for the null top it prints as {}.
      Json body = j.is_null() ? Json::object() : j;
      std::string text = body.dump();
      same(handread::turn(body), TurnInput{}, text);
      same(handread::threadPatch(body), ThreadPatch{}, text);
      same(handread::newThread(body), NewThread{}, text);
      same(handread::newProject(body), NewProject{}, text);
      same(handread::memory(body), MemoryBody{}, text);
      same(handread::settings(body), MemorySettings{false, false}, text);
    }
    // CheckCallParams returns an error on refusal, so its negation is set against the hand
    // reader's acceptance, on the raw parse including null, arrays and strings.
    EXPECT_EQ(handread::callParams(j), !CheckCallParams(j)) << b;
  }
}

// The web client's record types (client-core/records.ts) by interface: the
// members each declares, its parent, and the literal of a "type" member.
struct TsInterface {
  // Name after "extends", empty when the interface has none.
  std::string parent;
  // Member names with any optional "?" mark left off by the member regex.
  std::set<std::string> members;
  // The single-quoted literal of a "type" member, e.g. 'command' gives command; empty when there
  // is none.
  std::string type_word;
};

// A line-shape scanner, not a TypeScript parser. An interface is seen only when its head is one
// line ending in "{", and a member only on a two-space-indented line ending in ";". Returns an
// empty map when no root holds the file.
std::map<std::string, TsInterface> readTsRecords() {
  namespace fs = std::filesystem;
  const fs::path rel = "web/src/client-core/records.ts";
  // Candidate roots in order: three levels above this source file, the working directory, then
  // each ancestor of the running executable.
  std::vector<fs::path> roots = {fs::path(__FILE__).parent_path() / "../../..", fs::current_path()};
  std::error_code ec;
  // With the error_code overload a failure sets ec instead of throwing, and the ancestor walk is
  // then skipped.
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  // Stops once the path has no relative part, so for /a/b/exe it adds /a/b and /a but not /
  // itself.
  for (fs::path d = exe.parent_path(); !ec && d.has_relative_path(); d = d.parent_path()) roots.push_back(d);
  std::ifstream in;
  // The first root that holds the file wins.
  for (const auto& r : roots)
    if (fs::exists(r / rel)) {
      in.open(r / rel);
      break;
    }
  std::map<std::string, TsInterface> out;
  // An unopened stream yields the empty map that the test reports as the file not found.
  if (!in) return out;
  static const std::regex head(R"(^(?:export )?interface (\w+)(?: extends (\w+))? \{$)");
  static const std::regex member(R"(^  (\w+)\??: (.*);$)");
  // Only lowercase, underscore and dot words match, so a union such as 'a' | 'b' leaves type_word
  // empty.
  static const std::regex word(R"(^'([a-z_.]+)'$)");
  std::string line;
  TsInterface* cur = nullptr;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, head)) {
      // operator[] creates the entry; a second interface of the same name adds its members to it
      // and overwrites parent.
      cur = &out[m[1]];
      cur->parent = m[2];
    } else if (line == "}") {
      cur = nullptr;
    } else if (cur && std::regex_match(line, m, member)) {
      cur->members.insert(m[1]);
      std::smatch w;
      std::string type = m[2];
      if (m[1] == "type" && std::regex_match(type, w, word)) cur->type_word = w[1];
    }
  }
  return out;
}

// Each record type the web client declares names only members of the
// server's field list for that record (the client may leave members out), and
// each item type's word is one the server knows.
TEST(Records, WebClientTypesNameOnlyServerMembers) {
  auto ts = readTsRecords();
  ASSERT_FALSE(ts.empty()) << "client-core/records.ts not found";
  // clientOnly names members the client may declare that the server list lacks. An ASSERT inside
  // the lambda returns only from the lambda, so a missing interface fails while the other checks
  // still run.
  auto check = [&](const char* name, std::vector<std::string_view> keys, std::set<std::string> clientOnly = {}) {
    ASSERT_TRUE(ts.count(name)) << name;
    for (const auto& m : ts[name].members) {
      bool known = clientOnly.count(m) || std::find(keys.begin(), keys.end(), m) != keys.end();
      EXPECT_TRUE(known) << name << "." << m << " is no member of the server's record";
    }
  };
  check("Thread", KeyList::of<Thread>());
  check("Project", KeyList::of<Project>());
  check("Usage", KeyList::of<Usage>());
  check("Turn", KeyList::of<Turn>());
  check("FileChange", KeyList::of<FileChange>());
  check("SearchResult", KeyList::of<SearchResult>());
  // Client and server names differ here: TurnEvent is checked against Event, and AttachmentRecord
  // against Attachment.
  check("TurnEvent", KeyList::of<Event>());
  check("TurnInput", KeyList::of<TurnInput>());
  check("AttachmentRecord", KeyList::of<Attachment>());
  check("ThreadDetail", KeyList::of<ThreadDetail>());
  int items = 0;
  // Only ItemBase and interfaces extending it directly are checked against Item's keys; deeper
  // descendants are skipped.
  for (const auto& [name, t] : ts) {
    if (name != "ItemBase" && t.parent != "ItemBase") continue;
    check(name.c_str(), KeyList::of<Item>(), {"version"});  // version: set by the client when folding
    // ItemBase has no type literal to check and is not counted.
    if (name == "ItemBase") continue;
    ++items;
    ItemType type;
    EXPECT_TRUE(FromWire(t.type_word, type)) << name << ": " << t.type_word;
  }
  // Fewer than ten item subtypes means the line scan lost some, which would otherwise pass
  // silently.
  EXPECT_GE(items, 10);
}

// The text writer against the tree and its encoding, record by record: every
// byte alike, texts that need escapes, invalid UTF-8 and empty members too.
TEST(Records, TextWriterWritesWhatTheTreeEncodes) {
  // Covers empty text, JSON escapes, markup characters, control bytes with DEL, multi-byte UTF-8,
  // invalid and truncated sequences, and an embedded NUL built with an explicit length because a
  // literal would stop at it.
  const std::string odd[] = {"",
                             "plain",
                             "quote \" back \\ slash",
                             "<b>&amp;</b>",
                             "tab\tnl\ncr\r\x01\x1f\x7f",
                             "caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80",
                             "bad \xff\xfe \xc3",
                             std::string("\0z", 2)};
  // A default time, one with nanoseconds, one before the epoch and one far ahead.
  const Time times[] = {Time{}, Time(std::chrono::nanoseconds(1'700'000'000'123'456'789)),
                        Time(std::chrono::seconds(-86'401)), Time(std::chrono::seconds(253'402'300'800))};
  // The direct text writer must match, byte for byte, the encoding of the tree built by ToJSON.
  auto same = [](const auto& rec) {
    std::string text;
    JsonText::Append(text, rec);
    EXPECT_EQ(text, base::Encode(ToJSON(rec)));
  };
  std::vector<Thread> threads;
  std::vector<Project> projects;
  for (size_t i = 0; i < std::size(odd); ++i) {
    const std::string& s = odd[i];
    const Time& t = times[i % std::size(times)];
    // The parities of i alternate empty and filled members and the booleans, so over eight strings
    // each member is written both ways; the second time uses the next of the four times.
    threads.push_back({s, "user", s, "local", i % 2 ? s : "", i % 3 ? "" : s, s, i % 2 == 0, t, times[(i + 1) % 4]});
    projects.push_back({s, "user", s, i % 2 ? s : "", i % 2 == 1, i % 3 ? s : "", s, t});
    same(threads.back());
    same(projects.back());
    // Mixes zero, negative and, through i * 1'000'000'007, values past 32 bits (i = 7 gives
    // 7'000'000'049).
    Usage u{s, 1, -2, 3, 0, int64_t(i) * 1'000'000'007, {{s, 4}, {"b", 0}}, i * 0.1, i % 2 == 1, 5, 6};
    // i % 4 cycles TurnStatus values, and the optional Usage and Time alternate with nullopt so
    // absent members are written too.
    Turn turn{s,
              s,
              static_cast<TurnStatus>(i % 4),
              s,
              i % 2 ? std::optional<Usage>(u) : std::nullopt,
              t,
              i % 3 ? std::optional<Time>(t) : std::nullopt};
    same(turn);
    Item item;
    item.id = s;
    // With eight strings, i % 10 reaches item type values 0 through 7 only.
    item.type = static_cast<ItemType>(i % 10);
    item.text = s;
    item.images = {s, "x"};
    item.exit_code = i % 2 ? std::optional<int64_t>(-int64_t(i)) : std::nullopt;
    item.changes = {{s, "add", s}, {"p", "delete", ""}};
    item.results = {{s, s, s, "", s}};
    same(item);
    Event e;
    // Shifting by 40 puts seq past 32 bits for every i above zero, e.g. i = 1 gives 1099511627776.
    e.seq = int64_t(i) << 40;
    e.type = static_cast<EventType>(i % 5);
    e.turn = turn;
    e.item = item;
    e.delta = s;
    same(e);
    Message m;
    m.role = s;
    // Call arguments hold a nested tree with an int, a float, a string and null, next to the raw
    // text "{}".
    m.calls = {{s, s, Json::parse(R"({"a":[1,2.5,"x"],"b":null})"), "{}"}};
    // server alternates between a one-key object and a default Json.
    m.server = i % 2 ? Json{{"k", s}} : Json();
    m.prompt_tokens = int64_t(i);
    same(m);
  }
  // A list answer: the records of the list as an array.
  std::string list;
  JsonText::AppendList(list, threads);
  EXPECT_EQ(list, base::Encode(ToJSONList(threads)));
  list.clear();
  JsonText::AppendList(list, std::vector<Project>{});
  // An empty list writes exactly as "[]".
  EXPECT_EQ(list, "[]");
}

}  // namespace
}  // namespace pelmora::agent
