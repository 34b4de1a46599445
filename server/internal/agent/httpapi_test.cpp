// The HTTP API in-process, with an authenticator that names its user from a
// header: what one user stores another cannot reach, and refusals are 401.
#include "agent/httpapi.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/storage/store.h"
#include "base/httpclient.h"
#include "httpx/server.h"
#include "testing/scripted_model.h"

using namespace pelmora;
using base::Json;

namespace {

// The in-memory store serves as both store and blobs, so an upload through the route can be read
// back with GetBlob. The server listens on a port the system picks, and call reads that port each
// time.
struct Fixture {
  std::shared_ptr<agent::InMemoryStore> store = agent::NewInMemoryStore();
  std::shared_ptr<agent::Agent> agent;
  httpx::Router mux;
  std::shared_ptr<httpx::Server> srv;
  std::thread serving;
  base::HttpClient client;

  Fixture() {
    agent::Options o;
    o.store = store;
    o.blobs = store;
    o.model = std::make_shared<pelmora::testing::ScriptedModel>();
    o.target = "local";
    agent = agent::New(std::move(o));
    // The user is the X-User header; none is a refusal.
    agent::Authenticate auth = [](const httpx::Request& r) -> base::Result<std::string> {
      std::string u = r.header.Get("X-User");
      if (u.empty()) return base::NewError("no user");
      return u;
    };
    agent::NewHTTPHandler(agent, auth)->Register(mux);
    srv = httpx::Server::Listen("127.0.0.1:0", httpx::Log(mux.Handler())).value;
    serving = std::thread([this] { (void)srv->Serve(); });  // ends when the test shuts it down
  }
  // Shutdown must come first: Serve returns only once the server is shut down, and joining before
  // that would block for ever.
  ~Fixture() {
    srv->Shutdown(std::chrono::seconds(1));
    serving.join();
  }
  base::HttpResponse call(const std::string& method, const std::string& path, const std::string& user,
                          const std::string& body = "", const std::string& type = "") {
    base::HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(srv->Port()) + path;
    req.body = body;
    // An empty user sends no X-User header, so the authenticator refuses the request and it
    // answers 401 before any route work runs.
    if (!user.empty()) req.headers.Add("X-User", user);
    if (!type.empty()) req.headers.Add("Content-Type", type);
    return client.Do(base::Background(), req).value;
  }
};

}  // namespace

TEST(HTTPAPI, AnotherUsersObjectsReadAsMissing) {
  Fixture f;
  // upload answers 415 when SniffImage finds no image type; the test expects 201, so these bytes
  // must sniff as an image.
  std::string png("\x89PNG\r\n\x1A\nrest", 12);
  // The part must be named "file", the name upload looks for; without it FindFormFile reports
  // Missing and the route answers 400.
  std::string form =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.png\"\r\n\r\n" + png + "\r\n--b--\r\n";
  auto up = f.call("POST", "/v1/attachments", "alice", form, "multipart/form-data; boundary=b");
  ASSERT_EQ(up.status, 201) << up.body;
  std::string att = base::Parse(up.body).value["id"];
  // The engine's read-back has no url; the reply had one.
  EXPECT_EQ(f.store->GetBlob("alice", att).att.url, "");

  auto th = f.call("POST", "/v1/threads", "alice", "{\"title\":\"mine\"}");
  ASSERT_EQ(th.status, 201);
  std::string id = base::Parse(th.body).value["id"];

  struct Case {
    std::string method, path, user;
    int status;
  };
  // bob gets 404, not 403. The store scopes every read by user, so alice's objects read as
  // ErrNotFound, which mapErr turns into 404.
  const Case cases[] = {
      {"GET", "/v1/attachments/" + att, "alice", 200}, {"GET", "/v1/attachments/" + att, "bob", 404},
      {"GET", "/v1/threads/" + id, "bob", 404},        {"GET", "/v1/threads/" + id + "/agents", "bob", 404},
      {"DELETE", "/v1/threads/" + id, "bob", 404},     {"GET", "/v1/threads/" + id, "", 401},
      {"GET", "/v1/memory/settings", "", 401},         {"GET", "/v1/threads/" + id, "alice", 200},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.method, c.path, c.user);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " as " << c.user;
  }
  // The exact bytes are checked because listThreads writes the body as text, with a newline after
  // the closing brace.
  EXPECT_EQ(f.call("GET", "/v1/threads", "bob").body, "{\"threads\":[]}\n");
}

// The list's reply, after each change through the routes, is the store's
// threads as the tree of values writes them.
TEST(HTTPAPI, ListOfThreadsFollowsEveryChange) {
  Fixture f;
  auto id = [&](const base::HttpResponse& r) { return base::Parse(r.body).value["id"].get<std::string>(); };
  std::string a = id(f.call("POST", "/v1/threads", "alice", "{\"title\":\"first\"}"));
  std::string p = id(f.call("POST", "/v1/projects", "alice", "{\"name\":\"p\"}"));
  // Set by the first case and used by the "moved" case, so the cases must run in this order.
  std::string b;
  struct Case {
    const char* change;
    std::function<int()> apply;  // the status it answers
  };
  const Case cases[] = {
      {"a thread created",
       [&] {
         auto r = f.call("POST", "/v1/threads", "alice", "{\"title\":\"second\"}");
         b = id(r);
         return r.status;
       }},
      {"renamed",
       [&] { return f.call("PATCH", "/v1/threads/" + a, "alice", "{\"title\":\"a \\\"b\\\" \\u00e9\"}").status; }},
      {"moved into a project",
       [&] { return f.call("PATCH", "/v1/threads/" + b, "alice", "{\"project_id\":\"" + p + "\"}").status; }},
      {"the project deleted", [&] { return f.call("DELETE", "/v1/projects/" + p, "alice").status; }},
      {"a thread deleted", [&] { return f.call("DELETE", "/v1/threads/" + a, "alice").status; }},
  };
  for (const auto& c : cases) {
    // Below 300 accepts both 201 from creates and 204 from patches and deletes.
    EXPECT_LT(c.apply(), 300) << c.change;
    Json want = Json::object();
    want["threads"] = ToJSONList(f.store->ListThreads("alice").value);
    // The expected body goes through the tree of values, while the route writes its text straight.
    // Each case checks that the two agree byte for byte, including the escaped quotes and é of the
    // renamed title.
    EXPECT_EQ(f.call("GET", "/v1/threads", "alice").body, base::Encode(want) + "\n") << c.change;
  }
}

TEST(HTTPAPI, MemoryRoutesWithoutABankAnswerNotFound) {
  // Each memory call fails with ErrMemoryDisabled, which mapErr maps to 404, just as it does
  // ErrNotFound.
  Fixture f;  // the engine has no memory bank
  struct Case {
    std::string method, path, body;
  };
  const Case cases[] = {
      {"GET", "/v1/memory/files", ""},
      {"PUT", "/v1/memory/files", "{\"path\":\"a.md\",\"content\":\"x\"}"},
      {"DELETE", "/v1/memory/files?path=a.md", ""},
      {"POST", "/v1/memory/files/rename", "{\"path\":\"a.md\",\"new_path\":\"b.md\"}"},
      {"GET", "/v1/memory/history?path=a.md", ""},
      {"POST", "/v1/memory/revert", "{\"path\":\"a.md\",\"revision_id\":\"1\"}"},
      {"GET", "/v1/memory/settings", ""},
      {"PUT", "/v1/memory/settings", "{\"inject\":true}"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.method, c.path, "alice", c.body);
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"not_found\"}}\n") << c.method << " " << c.path;
  }
}
