// The memory methods of the line protocol, end to end through the engine.
#include <gtest/gtest.h>

#include "agent/appserver.h"
#include "agent/engine.h"
#include "base/text.h"
#include "base/uuid.h"
#include "testing/memory_fakes.h"
#include "testing/scripted_model.h"

namespace pelmora::agent {
namespace {

using testing::Harness;

// The one fake ProjectStore serves both as project store and blob store; NewMemoryBank turns
// memory on, and without it every method answers ErrMemoryDisabled.
Options withBank(std::shared_ptr<testing::ProjectStore> store) {
  Options o;
  o.store = store;
  o.blobs = store;
  o.model = std::make_shared<testing::ScriptedModel>();
  o.memory = NewMemoryBank();
  return o;
}

class MemoryRPCTest : public ::testing::Test {
 protected:
  // Declared before h so that withBank(store) sees a built store when h is initialized.
  std::shared_ptr<testing::ProjectStore> store = std::make_shared<testing::ProjectStore>();
  Harness h{withBank(store)};

  // Goes straight to memoryRPC with no line framing; the default Json() is null, which the params
  // check accepts.
  RPCResult call(const std::string& method, const Json& params = Json()) { return memoryRPC(*h.agent, method, params); }
  // Expects the call to be handled and to succeed, and returns its result so tests can chain on
  // it.
  Json ok(const std::string& method, const Json& params = Json()) {
    RPCResult r = call(method, params);
    EXPECT_TRUE(r.handled) << method;
    EXPECT_EQ(r.err, nullptr) << method << ": " << base::Text(r.err);
    return r.result;
  }
  // Expects the call to be handled and to fail, and returns the error for base::Is checks.
  Error fails(const std::string& method, const Json& params = Json()) {
    RPCResult r = call(method, params);
    EXPECT_TRUE(r.handled) << method;
    EXPECT_NE(r.err, nullptr) << method << " succeeded: " << base::Encode(r.result);
    return r.err;
  }
  // ref is taken by value, so path and content are added to a copy and the caller's ref is left as
  // it was.
  Json write(const std::string& path, const std::string& content, Json ref = Json::object()) {
    ref["path"] = path;
    ref["content"] = content;
    return ok("memory/write", ref);
  }
  std::vector<std::string> names(Json ref = Json::object()) {
    std::vector<std::string> out;
    Json files = ok("memory/list", ref)["files"];
    for (const auto& f : files) out.push_back(f["path"].get<std::string>());
    return out;
  }
  Json history(const std::string& path, Json ref = Json::object()) {
    ref["path"] = path;
    return ok("memory/history", ref)["revisions"];
  }
  // Stores a project with the given role and owner and returns the id that Put gives it; "viewer"
  // makes a read-only project and another user's project is not found.
  std::string projectID(const std::string& role = "owner", const std::string& user = kLocalUserID) {
    Project p;
    p.user_id = user;
    p.name = "p";
    p.role = role;
    p.created_at = base::Now();
    return store->Put(p);
  }
  static Json projectRef(const std::string& id) { return Json{{"scope", "project"}, {"project_id", id}}; }
};

// MEMORY.md comes first, then byte order: 'Z' (0x5A) sorts before 'a' (0x61), so Z.md precedes
// a.md.
TEST_F(MemoryRPCTest, ListsIndexFirstThenByteOrder) {
  EXPECT_EQ(base::Encode(ok("memory/list")), R"({"files":[]})");
  write("notes.md", "n");
  write("MEMORY.md", "# Memory\n");
  write("a.md", "a");
  write("Z.md", "z");
  EXPECT_EQ(names(), (std::vector<std::string>{"MEMORY.md", "Z.md", "a.md", "notes.md"}));

  // files[0] is MEMORY.md; user scope leaves both ids out, and writes made through the methods are
  // marked "user".
  Json f = ok("memory/list")["files"][0];
  EXPECT_EQ(f["scope"], "user");
  EXPECT_FALSE(f.contains("project_id"));
  EXPECT_FALSE(f.contains("workspace_id"));
  EXPECT_EQ(f["content"], "# Memory\n");
  EXPECT_EQ(f["updated_by"], "user");
  EXPECT_TRUE(base::ParseRFC3339(f["updated_at"].get<std::string>()).has_value());
}

// From the cases: a stem of at most 64 characters, a lower-case ".md" extension, a first character
// that is a letter or digit, and only letters, digits, '_', '-' and '.' after it.
TEST_F(MemoryRPCTest, NameAndSizeRules) {
  const std::string stem64(64, 'x');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a.md", true},           {"MEMORY.md", true},  {"9_x-y.z.md", true},  {stem64 + ".md", true},
      {stem64 + "x.md", false}, {"MEMORY.MD", false}, {".hidden.md", false}, {"x/y.md", false},
      {"a.md\n", false},        {"a.txt", false},     {".md", false},        {"-a.md", false},
      {"a b.md", false},        {"", false},
  };
  for (const auto& c : cases) {
    RPCResult r = call("memory/write", Json{{"path", c.name}, {"content", "x"}});
    if (c.ok) {
      EXPECT_EQ(r.err, nullptr) << c.name;
    } else {
      EXPECT_TRUE(base::Is(r.err, ErrInvalidRequest)) << c.name;
    }
  }

  // 32768 bytes of content is accepted in full; one byte more is refused.
  EXPECT_EQ(write("big.md", std::string(32768, 'b'))["content"].get<std::string>().size(), 32768u);
  EXPECT_TRUE(base::Is(fails("memory/write", Json{{"path", "big.md"}, {"content", std::string(32769, 'b')}}),
                       ErrInvalidRequest));
  // Content that is not valid UTF-8 is refused.
  EXPECT_TRUE(
      base::Is(fails("memory/write", Json{{"path", "bad.md"}, {"content", std::string("a\xff")}}), ErrInvalidRequest));
  // Refused writes leave nothing behind.
  EXPECT_EQ(base::Encode(history("bad.md")), "[]");
  // big.md has one revision, from the accepted write; the refused 32769-byte write added none.
  EXPECT_EQ(history("big.md").size(), 1u);
}

// Writing the 101st distinct name in one key fails with ErrInvalidRequest.
TEST_F(MemoryRPCTest, AKeyHoldsAtMostOneHundredFiles) {
  for (int i = 0; i < 100; ++i) write("f" + std::to_string(i) + ".md", "x");
  EXPECT_TRUE(base::Is(fails("memory/write", Json{{"path", "extra.md"}, {"content", "x"}}), ErrInvalidRequest));
  // Overwriting an existing name does not raise the count, so it still succeeds when the key is
  // full.
  write("f42.md", "overwritten");
  // Renaming keeps the count, so it is allowed in a full key.
  ok("memory/rename", Json{{"path", "f0.md"}, {"new_path", "renamed.md"}});
  EXPECT_EQ(names().size(), 100u);
  // Another key has its own limit.
  write("other.md", "x", projectRef(projectID()));
}

TEST_F(MemoryRPCTest, UnchangedWriteKeepsTheStoredFile) {
  AgentMemory mem(*h.agent);
  // putMemory can record a writer other than "user"; here it is "agent".
  auto put = mem.putMemory(MemoryKey{kLocalUserID, "", ""}, "p.md", "same", "agent");
  ASSERT_EQ(put.err, nullptr);
  Json before = ok("memory/list")["files"][0];
  // Writing identical content returns the stored file unchanged: updated_by stays "agent",
  // updated_at is the same and no revision is added.
  Json again = write("p.md", "same");
  EXPECT_EQ(again["updated_by"], "agent");
  EXPECT_EQ(again["updated_at"], before["updated_at"]);
  EXPECT_EQ(history("p.md").size(), 1u);
}

// Revision ids are decimal strings from one counter: create 1, update 2, delete 3, listed newest
// first.
TEST_F(MemoryRPCTest, HistoryNewestFirstWithOneCounterForAllKeys) {
  EXPECT_EQ(base::Encode(ok("memory/history", Json{{"path", "never.md"}})), R"({"revisions":[]})");
  write("n.md", "first");
  write("n.md", "second");
  ok("memory/delete", Json{{"path", "n.md"}});
  Json revs = history("n.md");
  ASSERT_EQ(revs.size(), 3u);
  const char* ids[] = {"3", "2", "1"};
  const char* ops[] = {"delete", "update", "create"};
  // Each revision holds the content from before its op: the delete holds "second", the update
  // "first", the create "".
  const char* contents[] = {"second", "first", ""};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(revs[i]["id"], ids[i]);
    EXPECT_EQ(revs[i]["path"], "n.md");
    EXPECT_EQ(revs[i]["op"], ops[i]);
    EXPECT_EQ(revs[i]["content"], contents[i]);
    EXPECT_EQ(revs[i]["by"], "user");
  }
  // The history outlives the file and goes on when the name is written again.
  write("n.md", "third");
  // Writing the deleted name again is a create and takes the next id, 4.
  EXPECT_EQ(history("n.md")[0]["id"], "4");
  EXPECT_EQ(history("n.md")[0]["op"], "create");

  // Other keys and other users share the counter.
  std::string pid = projectID();
  write("n.md", "p", projectRef(pid));
  EXPECT_EQ(history("n.md", projectRef(pid))[0]["id"], "5");
  AgentMemory mem(*h.agent);
  // Calls AgentMemory directly, since the methods always act for the local user.
  ASSERT_EQ(mem.WriteMemory("someone-else", MemoryRef{}, "n.md", "x").err, nullptr);
  auto other = mem.MemoryHistory("someone-else", MemoryRef{}, "n.md");
  ASSERT_EQ(other.value.size(), 1u);
  EXPECT_EQ(other.value[0].id, "6");
  // The local user's history for n.md still has four revisions; revisions of other keys with the
  // same name are not in it.
  EXPECT_EQ(history("n.md").size(), 4u);
}

// Reverting writes back the content stored in the revision, that is the content before it.
TEST_F(MemoryRPCTest, RevertPutsBackTheContentBeforeARevision) {
  write("r.md", "one");  // 1 create
  write("r.md", "two");  // 2 update (content "one")
  write("o.md", "x");    // 3 create, another file

  // An id from another file's history, or none at all, is not found.
  for (const char* id : {"3", "99", ""})
    EXPECT_TRUE(base::Is(fails("memory/revert", Json{{"path", "r.md"}, {"revision_id", id}}), ErrNotFound)) << id;

  // Revision 2 holds "one", so r.md becomes "one" again as a new update with id 4, whose stored
  // content is "two".
  ok("memory/revert", Json{{"path", "r.md"}, {"revision_id", "2"}});
  // Index 1 because the list is sorted: o.md, then r.md.
  EXPECT_EQ(ok("memory/list")["files"][1]["content"], "one");
  EXPECT_EQ(history("r.md")[0]["id"], "4");
  EXPECT_EQ(history("r.md")[0]["content"], "two");

  // Reverting again to the same content writes nothing.
  ok("memory/revert", Json{{"path", "r.md"}, {"revision_id", "2"}});
  // The second revert found "one" already there, so the history is still 4, 2, 1.
  EXPECT_EQ(history("r.md").size(), 3u);

  // To the create revision: the file goes; a second time still succeeds.
  ok("memory/revert", Json{{"path", "r.md"}, {"revision_id", "1"}});
  EXPECT_EQ(names(), (std::vector<std::string>{"o.md"}));
  EXPECT_EQ(history("r.md")[0]["op"], "delete");
  ok("memory/revert", Json{{"path", "r.md"}, {"revision_id", "1"}});

  // To the delete revision: the last content comes back as a new file.
  std::string del = history("r.md")[0]["id"];
  // The delete revision holds "one", so r.md comes back as a create with id 6, which makes five
  // revisions.
  ok("memory/revert", Json{{"path", "r.md"}, {"revision_id", del}});
  Json files = ok("memory/list")["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1]["path"], "r.md");
  EXPECT_EQ(files[1]["content"], "one");
  EXPECT_EQ(history("r.md")[0]["op"], "create");
  EXPECT_EQ(history("r.md").size(), 5u);
}

// gone.md is deleted before 100 other files fill the key, so bringing it back would make a 101st
// file.
TEST_F(MemoryRPCTest, RevertOfADeletedFileObeysTheFileLimit) {
  write("gone.md", "old");
  ok("memory/delete", Json{{"path", "gone.md"}});
  for (int i = 0; i < 100; ++i) write("f" + std::to_string(i) + ".md", "x");
  std::string del = history("gone.md")[0]["id"];
  EXPECT_TRUE(base::Is(fails("memory/revert", Json{{"path", "gone.md"}, {"revision_id", del}}), ErrInvalidRequest));
}

TEST_F(MemoryRPCTest, RenameAndDelete) {
  write("a.md", "A");
  write("b.md", "B");
  // Renames onto an existing name, onto the same name or onto a bad name are all
  // ErrInvalidRequest; only a missing source is ErrNotFound.
  EXPECT_TRUE(base::Is(fails("memory/rename", Json{{"path", "a.md"}, {"new_path", "b.md"}}), ErrInvalidRequest));
  EXPECT_TRUE(base::Is(fails("memory/rename", Json{{"path", "a.md"}, {"new_path", "a.md"}}), ErrInvalidRequest));
  EXPECT_TRUE(base::Is(fails("memory/rename", Json{{"path", "a.md"}, {"new_path", "c.txt"}}), ErrInvalidRequest));
  EXPECT_TRUE(base::Is(fails("memory/rename", Json{{"path", "zz.md"}, {"new_path", "c.md"}}), ErrNotFound));
  // A successful rename or delete answers an empty object.
  EXPECT_EQ(base::Encode(ok("memory/rename", Json{{"path", "a.md"}, {"new_path", "c.md"}})), "{}");
  EXPECT_EQ(names(), (std::vector<std::string>{"b.md", "c.md"}));
  EXPECT_EQ(ok("memory/list")["files"][1]["content"], "A");
  // The history stays with the names.
  EXPECT_EQ(history("c.md").size(), 1u);
  EXPECT_EQ(history("c.md")[0]["op"], "create");
  EXPECT_EQ(history("a.md")[0]["op"], "delete");
  EXPECT_EQ(history("a.md")[0]["content"], "A");

  EXPECT_TRUE(base::Is(fails("memory/delete", Json{{"path", "a.md"}}), ErrNotFound));
  EXPECT_EQ(base::Encode(ok("memory/delete", Json{{"path", "b.md"}})), "{}");
  EXPECT_EQ(names(), (std::vector<std::string>{"c.md"}));
}

// Each ref in the table must fail the same way for a read (list) and a write.
TEST_F(MemoryRPCTest, ScopeRules) {
  std::string mine = projectID();
  std::string viewer = projectID("viewer");
  std::string foreign = projectID("owner", "another-user");
  struct Case {
    Json ref;
    Error want;  // for a read
  } cases[] = {
      {Json{{"scope", "project"}}, ErrInvalidRequest},
      {Json{{"scope", "project"}, {"project_id", ""}}, ErrInvalidRequest},
      {Json{{"scope", "team"}}, ErrInvalidRequest},
      {Json{{"scope", "team"}, {"workspace_id", "w"}}, ErrNotFound},
      {Json{{"scope", "User"}}, ErrInvalidRequest},
      {Json{{"scope", "global"}}, ErrInvalidRequest},
      {projectRef("no-such-project"), ErrNotFound},
      {projectRef(foreign), ErrNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(base::Is(fails("memory/list", c.ref), c.want)) << c.ref.dump();
    Json w = c.ref;
    w["path"] = "x.md";
    w["content"] = "x";
    EXPECT_TRUE(base::Is(fails("memory/write", w), c.want)) << c.ref.dump();
  }

  // The user scope ignores a project id.
  write("u.md", "u", Json{{"scope", "user"}, {"project_id", mine}});
  EXPECT_EQ(names(), (std::vector<std::string>{"u.md"}));
  // A project scope is its own set.
  Json pf = write("p.md", "p", projectRef(mine));
  EXPECT_EQ(pf["scope"], "project");
  EXPECT_EQ(pf["project_id"], mine);
  EXPECT_EQ(names(projectRef(mine)), (std::vector<std::string>{"p.md"}));
  // A viewer may read but not change.
  EXPECT_EQ(names(projectRef(viewer)).size(), 0u);
  EXPECT_EQ(base::Encode(history("p.md", projectRef(viewer))), "[]");
  Json vw = projectRef(viewer);
  vw["path"] = "v.md";
  vw["content"] = "v";
  // Changes in a viewer's project fail with ErrNotFound, not a separate permission error.
  EXPECT_TRUE(base::Is(fails("memory/write", vw), ErrNotFound));
  vw["revision_id"] = "1";
  EXPECT_TRUE(base::Is(fails("memory/revert", vw), ErrNotFound));
  EXPECT_TRUE(base::Is(fails("memory/delete", vw), ErrNotFound));
}

TEST_F(MemoryRPCTest, Settings) {
  // The defaults for a user with no stored settings are both true.
  EXPECT_EQ(ok("memory/settings"), (Json{{"inject", true}, {"auto", true}}));
  EXPECT_EQ(ok("memory/settings/set", Json{{"inject", false}, {"auto", true}}),
            (Json{{"inject", false}, {"auto", true}}));
  EXPECT_EQ(ok("memory/settings"), (Json{{"inject", false}, {"auto", true}}));
  // The stored value is the one the agent itself reads through memorySettings.
  EXPECT_FALSE(h.agent->memorySettings(kLocalUserID).inject);
  // Absent switches store false.
  EXPECT_EQ(ok("memory/settings/set"), (Json{{"inject", false}, {"auto", false}}));
  EXPECT_EQ(ok("memory/settings"), (Json{{"inject", false}, {"auto", false}}));
  // Only "auto" is given, so "inject" is stored as false, not kept from before.
  EXPECT_EQ(ok("memory/settings/set", Json{{"auto", true}}), (Json{{"inject", false}, {"auto", true}}));
  // Other users keep their defaults.
  EXPECT_TRUE(h.agent->memorySettings("someone-else").inject);
}

TEST_F(MemoryRPCTest, UnknownMethodsAndBadParams) {
  EXPECT_FALSE(call("memory/frobnicate").handled);
  // The name must match exactly; a trailing slash is not handled.
  EXPECT_FALSE(call("memory/list/").handled);
  EXPECT_FALSE(call("thread/list").handled);
  for (const char* m : {"memory/list", "memory/write", "memory/settings", "memory/settings/set"}) {
    // Every method checks the shared params record, so even "memory/settings" refuses a numeric
    // path and params that are an array.
    EXPECT_TRUE(base::Is(fails(m, Json{{"path", 5}}), ErrInvalidRequest)) << m;
    EXPECT_TRUE(base::Is(fails(m, Json::array({1})), ErrInvalidRequest)) << m;
  }
  EXPECT_TRUE(base::Is(fails("memory/settings/set", Json{{"inject", "yes"}}), ErrInvalidRequest));
  // Members of no memory method are ignored; names match without regard to case.
  write("c.md", "x", Json{{"Scope", "user"}, {"extra", 1}});
  EXPECT_EQ(names(Json{{"SCOPE", "user"}}), (std::vector<std::string>{"c.md"}));
}

// With no memory bank every method is still handled, but fails with ErrMemoryDisabled.
TEST(MemoryRPCNoBank, EveryMethodAnswersMemoryDisabled) {
  Options o;
  o.model = std::make_shared<testing::ScriptedModel>();
  Harness h(o);
  const Json params{{"path", "a.md"}, {"content", "x"}, {"new_path", "b.md"}, {"revision_id", "1"}};
  for (const char* m : {"memory/list", "memory/write", "memory/delete", "memory/rename", "memory/revert",
                        "memory/history", "memory/settings", "memory/settings/set"}) {
    RPCResult r = memoryRPC(*h.agent, m, params);
    EXPECT_TRUE(r.handled) << m;
    EXPECT_TRUE(base::Is(r.err, ErrMemoryDisabled)) << m;
  }
  // Without a bank the settings read as both off, where the default with a bank is both on.
  MemorySettings s = h.agent->memorySettings(kLocalUserID);
  EXPECT_FALSE(s.inject);
  EXPECT_FALSE(s.automatic);
}

// The same methods as request lines: the reply lines with their exact error
// codes, results and member order.
class MemoryLineTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::ProjectStore> store = std::make_shared<testing::ProjectStore>();
  // Built again by each start call; SetUp starts with a bank and a test may call start(false) to
  // replace it.
  std::shared_ptr<Agent> agent;
  std::shared_ptr<AppServer> srv;
  // Collects every line the server writes, in order; send clears it before each request.
  std::vector<std::string> lines;
  // The last request id used; send increments it, so code can check that the reply carries the
  // same id.
  int next = 0;

  void SetUp() override { start(true); }
  void start(bool withBank) {
    // withBank_ is needed because the parameter withBank hides the free function of that name
    // inside start.
    Options o = withBank ? withBank_(store) : Options{};
    if (!withBank) {
      o.store = store;
      o.model = std::make_shared<testing::ScriptedModel>();
    }
    agent = New(o);
    // The callback keeps each reply line in lines.
    srv = std::make_shared<AppServer>(agent, [this](std::string_view l) { lines.emplace_back(l); });
  }
  static Options withBank_(std::shared_ptr<testing::ProjectStore> s) { return withBank(std::move(s)); }

  // Sends one request and returns its reply line without the line feed.
  std::string send(const std::string& method, const Json& params = Json()) {
    Json req{{"id", ++next}, {"method", method}};
    // A null params is left out of the request instead of being sent as null.
    if (!params.is_null()) req["params"] = params;
    lines.clear();
    srv->HandleLine(base::Background(), base::Encode(req));
    EXPECT_EQ(lines.size(), 1u) << method;
    // Exactly one reply line is expected per request; its last character, the line feed, is cut
    // off.
    return lines.empty() ? "" : lines.back().substr(0, lines.back().size() - 1);
  }
  // The error code of the reply ("" for a result).
  std::string code(const std::string& method, const Json& params = Json()) {
    Json reply = base::Parse(send(method, params)).value;
    EXPECT_EQ(reply["id"], next);
    return reply.contains("error") ? reply["error"]["code"].get<std::string>() : "";
  }
  Json result(const std::string& method, const Json& params = Json()) {
    Json reply = base::Parse(send(method, params)).value;
    EXPECT_FALSE(reply.contains("error")) << method << " " << params.dump() << ": " << reply.dump();
    return reply["result"];
  }
  std::string reply(const std::string& method, const Json& params = Json()) {
    std::string l = send(method, params);
    // A success reply starts with {"id":N,"result": and ends with one closing brace, which is cut
    // off too.
    const std::string head = "{\"id\":" + std::to_string(next) + ",\"result\":";
    // An error reply is returned whole inside angle brackets, so comparing it with a result fails
    // and shows the error.
    return l.starts_with(head) ? l.substr(head.size(), l.size() - head.size() - 1) : "<" + l + ">";
  }
  static Json file(const std::string& path, const std::string& content, Json ref = Json::object()) {
    ref["path"] = path;
    ref["content"] = content;
    return ref;
  }
  std::vector<std::string> names(Json ref = Json::object()) {
    std::vector<std::string> out;
    const Json list = result("memory/list", ref);
    // The loop adds each file's path, so names gives the listed order.
    for (const auto& f : list["files"]) out.push_back(f["path"]);
    return out;
  }
};

TEST_F(MemoryLineTest, FilesOrderMembersAndCodes) {
  EXPECT_EQ(reply("memory/list"), R"({"files":[]})");
  EXPECT_EQ(reply("memory/history", Json{{"path", "never.md"}}), R"({"revisions":[]})");
  result("memory/write", file("notes.md", "n <&>"));
  result("memory/write", file("MEMORY.md", "# Memory\n"));
  result("memory/write", file("a.md", "a"));
  EXPECT_EQ(names(), (std::vector<std::string>{"MEMORY.md", "a.md", "notes.md"}));

  // A file's members in order, project_id and workspace_id left out when empty.
  std::string w = reply("memory/write", file("notes.md", "n2"));
  std::string at = base::Parse(w).value["updated_at"];
  // The members come in a fixed order: scope, path, content, updated_by, updated_at, with empty
  // ids left out.
  EXPECT_EQ(w, R"({"scope":"user","path":"notes.md","content":"n2","updated_by":"user","updated_at":")" + at + "\"}");
  std::string h = reply("memory/history", Json{{"path", "notes.md"}});
  Json revs = base::Parse(h).value["revisions"];
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(h,
            R"({"revisions":[{"id":"4","path":"notes.md","op":"update","content":"n \u003c\u0026\u003e","by":"user",)"
            R"("created_at":")" +
                revs[0]["created_at"].get<std::string>() +
                R"("},{"id":"1","path":"notes.md","op":"create","content":"","by":"user","created_at":")" +
                revs[1]["created_at"].get<std::string>() + "\"}]}");

  struct Case {
    const char* what;
    std::string method;
    Json params;
    std::string code;
  } cases[] = {
      {"upper-case extension", "memory/write", file("MEMORY.MD", "x"), "invalid_request"},
      {"hidden name", "memory/write", file(".hidden.md", "x"), "invalid_request"},
      {"name with a slash", "memory/write", file("x/y.md", "x"), "invalid_request"},
      {"name with a line break", "memory/write", file("a.md\n", "x"), "invalid_request"},
      {"65-character stem", "memory/write", file(std::string(65, 's') + ".md", "x"), "invalid_request"},
      {"content over 32768 bytes", "memory/write", file("big.md", std::string(32769, 'b')), "invalid_request"},
      {"delete of a missing file", "memory/delete", Json{{"path", "zz.md"}}, "not_found"},
      {"rename of a missing file", "memory/rename", Json{{"path", "zz.md"}, {"new_path", "b.md"}}, "not_found"},
      {"rename to a name in use", "memory/rename", Json{{"path", "a.md"}, {"new_path", "notes.md"}}, "invalid_request"},
      {"rename to the same name", "memory/rename", Json{{"path", "a.md"}, {"new_path", "a.md"}}, "invalid_request"},
      {"rename to a bad name", "memory/rename", Json{{"path", "a.md"}, {"new_path", "b.txt"}}, "invalid_request"},
      {"revert to another file's id", "memory/revert", Json{{"path", "notes.md"}, {"revision_id", "3"}}, "not_found"},
      {"revert to an unknown id", "memory/revert", Json{{"path", "notes.md"}, {"revision_id", "x"}}, "not_found"},
      {"project scope without id", "memory/list", Json{{"scope", "project"}}, "invalid_request"},
      {"team scope without workspace", "memory/list", Json{{"scope", "team"}}, "invalid_request"},
      {"team workspace", "memory/list", Json{{"scope", "team"}, {"workspace_id", "w"}}, "not_found"},
      {"scope text is exact", "memory/list", Json{{"scope", "USER"}}, "invalid_request"},
      {"unknown project", "memory/history", Json{{"scope", "project"}, {"project_id", "p0"}, {"path", "a.md"}},
       "not_found"},
      {"unknown method", "memory/frobnicate", Json(), "invalid_request"},
      {"undecodable member", "memory/list", Json{{"scope", 5}}, "invalid_request"},
      {"params not an object", "memory/settings", Json("x"), "invalid_request"},
      {"switch not a boolean", "memory/settings/set", Json{{"inject", 1}}, "invalid_request"},
  };
  // The code helper also checks each reply's id against the request.
  for (const auto& c : cases) EXPECT_EQ(code(c.method, c.params), c.code) << c.what;
  // Refused requests changed nothing.
  EXPECT_EQ(names(), (std::vector<std::string>{"MEMORY.md", "a.md", "notes.md"}));
  EXPECT_EQ(result("memory/history", Json{{"path", "notes.md"}})["revisions"].size(), 2u);
  EXPECT_EQ(reply("memory/settings"), R"({"inject":true,"auto":true})");
}

// Ids here: 100 creates (1 to 100), f5's update 101, the rename's two revisions 102 and 103, the
// delete 104, f0's restore 105, and f5's revert 106.
TEST_F(MemoryLineTest, HundredFilesRevertAndScopes) {
  for (int i = 0; i < 100; ++i) result("memory/write", file("f" + std::to_string(i) + ".md", "x"));
  EXPECT_EQ(code("memory/write", file("f100.md", "x")), "invalid_request");
  EXPECT_EQ(code("memory/write", file("f5.md", "changed")), "");
  // Rename keeps the count; revert of a deleted file obeys the limit.
  EXPECT_EQ(reply("memory/rename", Json{{"path", "f0.md"}, {"new_path", "first.md"}}), "{}");
  EXPECT_EQ(names().size(), 100u);
  Json del = result("memory/history", Json{{"path", "f0.md"}})["revisions"][0];
  EXPECT_EQ(del["op"], "delete");
  // The key is full again after the rename, so restoring f0.md is refused until first.md is
  // deleted.
  EXPECT_EQ(code("memory/revert", Json{{"path", "f0.md"}, {"revision_id", del["id"]}}), "invalid_request");
  EXPECT_EQ(reply("memory/delete", Json{{"path", "first.md"}}), "{}");
  EXPECT_EQ(reply("memory/revert", Json{{"path", "f0.md"}, {"revision_id", del["id"]}}), "{}");
  EXPECT_EQ(result("memory/list")["files"][0]["path"], "f0.md");
  EXPECT_EQ(result("memory/list")["files"][0]["content"], "x");

  // Revert to the update revision puts back the content before it; to the
  // create revision removes the file, twice without error.
  Json revs = result("memory/history", Json{{"path", "f5.md"}})["revisions"];
  ASSERT_EQ(revs.size(), 2u);
  EXPECT_EQ(reply("memory/revert", Json{{"path", "f5.md"}, {"revision_id", revs[0]["id"]}}), "{}");
  Json now = result("memory/history", Json{{"path", "f5.md"}})["revisions"];
  ASSERT_EQ(now.size(), 3u);
  // The revert's new revision holds "changed", the content it replaced.
  EXPECT_EQ(now[0]["content"], "changed");
  // 100 creates, the update, the rename's create and delete, the delete, the revert's create: one counter.
  EXPECT_EQ(revs[0]["id"], "101");
  EXPECT_EQ(now[0]["id"], "106");
  EXPECT_EQ(reply("memory/revert", Json{{"path", "f5.md"}, {"revision_id", revs[1]["id"]}}), "{}");
  // f5.md is already gone, so the second revert to the create finds nothing to delete and still
  // answers {}.
  EXPECT_EQ(reply("memory/revert", Json{{"path", "f5.md"}, {"revision_id", revs[1]["id"]}}), "{}");
  EXPECT_EQ(names().size(), 99u);

  // Project scopes: another set with its own limit; a viewer reads but cannot change.
  Project mine{.name = "mine", .role = "owner"}, viewed{.name = "viewed", .role = "viewer"};
  const std::string pid = store->Put(mine), vid = store->Put(viewed);
  Json wrote = result("memory/write", file("p.md", "p", Json{{"scope", "project"}, {"project_id", pid}}));
  EXPECT_EQ(wrote["scope"], "project");
  EXPECT_EQ(wrote["project_id"], pid);
  EXPECT_EQ(reply("memory/list", Json{{"scope", "project"}, {"project_id", vid}}), R"({"files":[]})");
  for (const char* m : {"memory/write", "memory/delete", "memory/rename", "memory/revert"})
    EXPECT_EQ(code(m, Json{{"scope", "project"},
                           {"project_id", vid},
                           {"path", "p.md"},
                           {"content", "v"},
                           {"new_path", "q.md"},
                           {"revision_id", "1"}}),
              "not_found")
        << m;
  // The user scope ignores a project id.
  result("memory/write", file("u.md", "u", Json{{"scope", "user"}, {"project_id", pid}}));
  EXPECT_EQ(names(Json{{"scope", "project"}, {"project_id", pid}}), std::vector<std::string>{"p.md"});

  // The reply repeats the stored settings in the order inject, auto.
  EXPECT_EQ(reply("memory/settings/set", Json{{"inject", false}, {"auto", true}}), R"({"inject":false,"auto":true})");
  EXPECT_EQ(reply("memory/settings"), R"({"inject":false,"auto":true})");
  EXPECT_EQ(reply("memory/settings/set"), R"({"inject":false,"auto":false})");
  EXPECT_EQ(reply("memory/settings"), R"({"inject":false,"auto":false})");
}

// Without a bank every memory method answers not_found on the line; an unknown name stays
// invalid_request.
TEST_F(MemoryLineTest, WithoutABankEveryMethodIsNotFound) {
  start(false);
  const Json params{{"path", "a.md"}, {"content", "x"}, {"new_path", "b.md"}, {"revision_id", "1"}};
  for (const char* m : {"memory/list", "memory/write", "memory/delete", "memory/rename", "memory/revert",
                        "memory/history", "memory/settings", "memory/settings/set"})
    EXPECT_EQ(code(m, params), "not_found") << m;
  EXPECT_EQ(code("memory/frobnicate", params), "invalid_request");
}

}  // namespace
}  // namespace pelmora::agent
