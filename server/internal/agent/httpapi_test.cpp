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
    if (!user.empty()) req.headers.Add("X-User", user);
    if (!type.empty()) req.headers.Add("Content-Type", type);
    return client.Do(base::Background(), req).value;
  }
};

}  // namespace

TEST(HTTPAPI, AnotherUsersObjectsReadAsMissing) {
  Fixture f;
  std::string png("\x89PNG\r\n\x1A\nrest", 12);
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
  EXPECT_EQ(f.call("GET", "/v1/threads", "bob").body, "{\"threads\":[]}\n");
}

TEST(HTTPAPI, MemoryRoutesWithoutABankAnswerNotFound) {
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
