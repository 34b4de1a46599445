/*
 * Drives the sandbox routes end to end over real HTTP. SandboxRoutesTest builds a fake sandbox
 * service, an in-memory store holding a lead thread, its sub-agent child and another user's
 * thread, and mounts the routes on a loopback server. A shell in the lead's workspace sets up
 * files and repositories, and Beast WebSocket clients open terminals through the proxy. ServedWith
 * gives a case its own routes and server over another backend (TLS, local-only, a silent service).
 * StalledServiceTest points one at a server that accepts and never answers, to test cancellation,
 * the in-flight bound and the terminal's open limit. Raw sockets (sendRaw, statusLine) let a case
 * close or half-close its client.
 */
#include "sandbox/routes.h"

#include <gtest/gtest.h>

#include <utility>  // before Asio

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "agent/storage/store.h"
#include "base/httpclient.h"
#include "base/log.h"
#include "base/text.h"
#include "httpx/server.h"
#include "sandbox/client.h"
#include "testing/dial.h"
#include "testing/eventually.h"
#include "testing/fake_sandbox.h"
#include "testing/files.h"
#include "testing/repo_state.h"
#include "testing/silent_server.h"
#include "testing/tls.h"

namespace pelmora::sandbox {
namespace {

namespace fs = std::filesystem;
using base::Json;

// Each case runs cleanPath with its default trim. For "  /workspace/src/../lib//x.c ", the blanks
// go, the /workspace prefix goes, and then ".." and the doubled slash collapse, leaving "lib/x.c".
// Paths that resolve to the workspace itself (".", "a/..", "/workspace", empty or blank) or that
// leave it are invalid_path.
TEST(SandboxPaths, CleanPath) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: invalid_path
  } cases[] = {
      {"a/b.txt", "a/b.txt"},  {"  /workspace/src/../lib//x.c ", "lib/x.c"},
      {"./a/./b/", "a/b"},     {"a/b/../../c", "c"},
      {"/workspace/a", "a"},   {"../x", nullptr},
      {"a/../../x", nullptr},  {"/etc/passwd", nullptr},
      {"/workspace", nullptr}, {".", nullptr},
      {"a/..", nullptr},       {"..", nullptr},
      {"", nullptr},           {"   ", nullptr},
  };
  for (auto& c : cases) {
    auto r = cleanPath(c.in);
    if (c.out)
      EXPECT_EQ(r.value, c.out) << c.in;
    else
      EXPECT_EQ(base::CodeOf(r.err), "invalid_path") << c.in;
  }
  // Built with an explicit length, the string keeps its NUL byte, which a C string would cut short
  // at "a"; an embedded NUL is refused.
  EXPECT_EQ(base::CodeOf(cleanPath(std::string("a\0b", 3)).err), "invalid_path");
}

// A backend that is no remote client.
class LocalOnly : public Backend {
 public:
  // Each override succeeds with a zero or empty result. Only the type matters here: a Backend that
  // is not a remote Client, for which the terminal route answers 501.
  Result<int> Exec(const Ctx&, const std::string&, const ExecRequest&, const OutFn&) override { return 0; }
  Result<Listing> List(const Ctx&, const std::string&, const std::string&) override { return Listing{}; }
  Result<std::string> ReadFile(const Ctx&, const std::string&, const std::string&) override { return std::string(); }
  Result<WriteResult> WriteFile(const Ctx&, const std::string&, const std::string&, const std::string&) override {
    return WriteResult{};
  }
};

// The owner of thread-other. Requests without X-User act as agent::kLocalUserID, so this user's
// thread answers not_found unless X-User names this ID.
const std::string kOther = "11111111-1111-1111-1111-111111111111";

// A loopback httpx server on a port the kernel picks (":0"), serving mux through httpx::Log on a
// thread of its own. Cases register their routes on mux before start, which takes its handler.
struct Served {
  std::shared_ptr<httpx::Server> srv;
  std::thread t;
  std::unique_ptr<httpx::Router> mux = std::make_unique<httpx::Router>();
  std::string url;
  void start() {
    auto l = httpx::Server::Listen("127.0.0.1:0", httpx::Log(mux->Handler()));
    ASSERT_FALSE(l.err) << base::Text(l.err);
    srv = l.value;
    url = "http://127.0.0.1:" + std::to_string(srv->Port());
    // The lambda holds its own shared_ptr to the server. Serve's result is dropped.
    t = std::thread([s = srv] { (void)s->Serve(); });
  }
  // Shuts down with a two-second grace before joining the serving thread, so a case that ends
  // early does not leave the thread running.
  ~Served() {
    if (srv) srv->Shutdown(std::chrono::seconds(2));
    if (t.joinable()) t.join();
  }
};

class SandboxRoutesTest : public ::testing::Test {
 protected:
  testing::FakeSandbox fake;
  std::shared_ptr<agent::InMemoryStore> store = agent::NewInMemoryStore();
  std::shared_ptr<RemoteEnv> env;
  // Seconds added to steady_clock::now in the routes' Clock. Setting it to 31 moves a ticket past
  // kTicketLife (30 s) without waiting.
  std::atomic<int64_t> clock_offset_{0};
  std::shared_ptr<SandboxRoutes> routes;
  Served served;
  base::HttpClient http;
  agent::Thread lead, child, others;
  std::string ws;  // the lead's /workspace

  // The threads must be in the store before any request. The routes look threads up and read the
  // clock through lambdas that capture this, so the fixture must outlive them. ws is the local
  // folder the fake serves as the lead's sandbox (env->ID(lead)), where the shell and filesystem
  // checks look.
  void SetUp() override {
    env = NewRemoteEnv(fake.URL(), fake.Token(), "secret", "preview.test").value;
    lead.id = "thread-lead";
    lead.user_id = agent::kLocalUserID;
    child.id = "thread-child";
    child.parent_id = lead.id;
    child.user_id = agent::kLocalUserID;
    others.id = "thread-other";
    others.user_id = kOther;
    // A failed CreateThread ends SetUp at once.
    for (auto* t : {&lead, &child, &others}) ASSERT_FALSE(store->CreateThread(*t));
    routes = std::make_shared<SandboxRoutes>(
        env, [this](const std::string& u, const std::string& id) { return store->Thread(u, id); },
        [this] { return std::chrono::steady_clock::now() + std::chrono::seconds(clock_offset_.load()); });
    // Authentication for these routes: X-User "nobody" is refused (401 unauthorized), any other
    // X-User is taken as the user, and a request without one belongs to the local user.
    RegisterRoutes(*served.mux, routes, [](const httpx::Request& r) -> Result<std::string> {
      if (r.header.Get("X-User") == "nobody") return base::NewError("refused");
      return r.header.Has("X-User") ? r.header.Get("X-User") : std::string(agent::kLocalUserID);
    });
    served.start();
    ws = fake.Workspace(env->ID(lead));
  }

  // code() reads error.code from a JSON error body and gives "" for success or for a body that is
  // not a JSON error, so tables can compare "" for success. json() takes the parse's value without
  // checking its error.
  struct Got {
    int status = 0;
    std::string body;
    base::HttpHeaders headers;
    std::string code() const {
      auto j = base::Parse(body);
      if (j.err || !j.value.is_object() || !j.value.contains("error")) return "";
      return j.value["error"]["code"].get<std::string>();
    }
    Json json() const { return base::Parse(body).value; }
  };
  // The same lookup the fixture's routes use, for routes built by ServedWith.
  ThreadLookup lookup() {
    return [this](const std::string& u, const std::string& id) { return store->Thread(u, id); };
  }
  // With user empty, no X-User header is sent, so the request is the local user's. A transport
  // error fails the expectation but still returns a Got built from the empty response.
  Got call(const std::string& method, const std::string& path, const std::string& body = "",
           const std::string& user = "") {
    base::HttpRequest req;
    req.method = method;
    req.url = served.url + path;
    req.body = body;
    if (!user.empty()) req.headers.Add("X-User", user);
    auto r = http.Do(base::Background(), req);
    EXPECT_FALSE(r.err) << base::Text(r.err);
    return Got{r.value.status, r.value.body, r.value.headers};
  }
  // Runs cmd through popen in the lead's workspace. GIT_CONFIG_NOSYSTEM and
  // GIT_CONFIG_GLOBAL=/dev/null keep the host's git settings out, so identity comes only from each
  // case's own git config. stderr is merged into the output, and the output is trimmed. ws is
  // single-quoted, so it must not hold a quote itself.
  std::string sh(const std::string& cmd) {
    std::string full = "cd '" + ws + "' && export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null; " + cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return base::TrimSpace(out);
  }
  // Counts the requests the fake recorded with this method and a path ending in route, to show
  // that a refused request never reached the service.
  size_t requestsTo(const std::string& method, const std::string& route) {
    size_t n = 0;
    for (auto& r : fake.Requests())
      if (r.method == method && r.path.ends_with(route)) ++n;
    return n;
  }
};

// The lead thread's route prefix. Each case appends its route.
const std::string T = "/v1/threads/thread-lead/";

// Rows run in order and build on each other. src/a.txt and lib/deep are created and then collide.
// "PATH" in capitals creates upper.txt, which a later move collides with. Unknown fields ("extra",
// "mode", "recursive") are refused. Moving src into its own subfolder is invalid_path, while a
// move onto itself after cleaning answers 204. The non-empty lib is deleted, and a second delete
// finds nothing.
TEST_F(SandboxRoutesTest, FileRoutes) {
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    const char* code;  // "" for success
  } cases[] = {
      {"POST", "fs/create", R"({"path":"/workspace/src/a.txt"})", 204, ""},
      {"POST", "fs/create", R"({"path":"src/a.txt","type":"file"})", 409, "file_exists"},
      {"POST", "fs/create", R"({"path":"lib/deep","type":"dir"})", 204, ""},
      {"POST", "fs/create", R"({"path":"lib/deep","type":"dir"})", 409, "file_exists"},
      {"POST", "fs/create", R"({"path":"x","type":"link"})", 400, "invalid_request"},
      {"POST", "fs/create", R"({"path":"../x"})", 400, "invalid_path"},
      {"POST", "fs/create", R"({"path":"x","extra":1})", 400, "invalid_request"},
      {"POST", "fs/move", R"({"from":"src","to":"b","mode":1})", 400, "invalid_request"},
      {"POST", "fs/move", R"({"from":"src","to":7})", 400, "invalid_request"},
      {"POST", "fs/delete", R"({"path":"lib","recursive":true})", 400, "invalid_request"},
      {"POST", "fs/create", R"({"PATH":"upper.txt"})", 204, ""},
      {"POST", "fs/create", "not json", 400, "invalid_request"},
      {"POST", "fs/move", R"({"from":"src","to":"src/inner"})", 400, "invalid_path"},
      {"POST", "fs/move", R"({"from":"src","to":"./src/"})", 204, ""},
      {"POST", "fs/move", R"({"from":"nothing","to":"b"})", 404, "not_found"},
      {"POST", "fs/move", R"({"from":"src/a.txt","to":"upper.txt"})", 409, "file_exists"},
      {"POST", "fs/move", R"({"from":"src/a.txt","to":"moved/b 'x'.txt"})", 204, ""},
      {"POST", "fs/delete", R"({"path":"lib"})", 204, ""},
      {"POST", "fs/delete", R"({"path":"lib"})", 404, "not_found"},
      {"POST", "fs/delete", R"({"path":"/workspace/"})", 400, "invalid_path"},
      {"GET", "fs/file?path=", "", 400, "invalid_request"},
      {"GET", "fs/file?path=missing.txt", "", 404, "not_found"},
      {"GET", "fs/ls?path=nowhere", "", 404, "not_found"},
  };
  // A failing row prints its route, body and the answer.
  for (auto& c : cases) {
    auto g = call(c.method, T + c.path, c.body);
    EXPECT_EQ(g.status, c.status) << c.path << " " << c.body << ": " << g.body;
    EXPECT_EQ(g.code(), c.code) << c.path << " " << c.body;
  }
  // The name with a blank and single quotes reached disk intact, and lib went with its subfolder.
  EXPECT_TRUE(fs::is_regular_file(ws + "/moved/b 'x'.txt"));
  EXPECT_FALSE(fs::exists(ws + "/lib"));
  // A dangling link can be deleted.
  fs::create_symlink("nowhere", ws + "/dangling");
  EXPECT_EQ(call("POST", T + "fs/delete", R"({"path":"dangling"})").status, 204);
  EXPECT_FALSE(fs::is_symlink(ws + "/dangling"));

  // Write, read back and list.
  auto put = call("PUT", T + "fs/file?path=notes%2Fa+b.txt", "hello\n");
  // In the query, %2F decodes to "/" and "+" to a blank, so the file is "notes/a b.txt" in a
  // folder that did not exist; kind is "add" because the file was new.
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.json()["kind"], "add");
  auto got = call("GET", T + "fs/file?path=notes%2Fa+b.txt");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello\n");
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.headers.Get("Cache-Control"), "no-store");
  auto ls = call("GET", T + "fs/ls?path=notes");
  // The listing is compared byte for byte, with its trailing newline: size 6 is "hello\n".
  EXPECT_EQ(ls.body, "{\"entries\":[{\"name\":\"a b.txt\",\"type\":\"file\",\"size\":6}]}\n");

  // The upload limit: exactly 4 MiB is written; one byte more never reaches the service.
  EXPECT_EQ(call("PUT", T + "fs/file?path=big", std::string(4194304, 'x')).status, 200);
  // Taken after the 4 MiB write, so the refused 4194305-byte upload is shown to add no PUT toward
  // the service.
  size_t puts = requestsTo("PUT", "/file");
  auto over = call("PUT", T + "fs/file?path=big", std::string(4194305, 'x'));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.code(), "file_too_large");
  EXPECT_EQ(requestsTo("PUT", "/file"), puts);
  // A file over the limit is refused, also when the service sends all of it
  // (the client cuts it, and the cut bytes must not reach an editor).
  testing::Spit(ws + "/huge", std::string(4194305, 'y'));
  // First read: the service itself refuses the oversized file. Second read: the fake sends all of
  // it and the client's own cut must still give file_too_large.
  EXPECT_EQ(call("GET", T + "fs/file?path=huge").code(), "file_too_large");
  fake.ServeLargeFiles(true);
  EXPECT_EQ(call("GET", T + "fs/file?path=huge").code(), "file_too_large");
  fake.ServeLargeFiles(false);

  // A broken sandbox and a failing service.
  fake.NoWorkspace(true);
  // Without a workspace, the create script fails with a code other than 44 or 45, giving 502
  // fs_failed. A failing service (the fake's next answer is 500) gives 502 sandbox_unavailable
  // instead.
  auto broken = call("POST", T + "fs/create", R"({"path":"z"})");
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(broken.code(), "fs_failed");
  fake.NoWorkspace(false);
  fake.FailNext(500, "down");
  auto down = call("GET", T + "fs/ls?path=");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.code(), "sandbox_unavailable");
}

// A refused file is told by the service's status, never by words in an answer:
// a failure whose body happens to read like a refusal stays a failure.
// Creating, moving, deleting and writing never follow a linked folder out of
// the workspace; a link to a folder inside it still works.
TEST_F(SandboxRoutesTest, FileRoutesNeverFollowALinkOutOfTheWorkspace) {
  // A folder outside the workspace with one file, x, which must come through every case untouched.
  testing::TempDir outside("pelmora-outside");
  testing::Spit(outside.path + "/x", "outside\n");
  // out links to the outside folder, inlink links to in/sub inside the workspace (relative), and
  // dangling points to a missing path under the outside folder. Every route that would reach
  // through out or dangling is invalid_path. Creating and writing through inlink work, and
  // deleting out removes only the link.
  sh("ln -s '" + outside.path + "' out && mkdir -p in/sub && ln -s in/sub inlink && ln -s '" + outside.path +
     "/gone/deeper' dangling && echo a > a.txt");
  struct Case {
    const char* method;
    std::string path, body;
    int status;
  } cases[] = {
      {"POST", "fs/create", R"({"path":"out/new.txt"})", 400},
      {"POST", "fs/create", R"({"path":"out/d/e","type":"dir"})", 400},
      {"POST", "fs/create", R"({"path":"dangling/x"})", 400},
      {"POST", "fs/move", R"({"from":"a.txt","to":"out/a.txt"})", 400},
      {"POST", "fs/move", R"({"from":"out/x","to":"taken.txt"})", 400},
      {"POST", "fs/delete", R"({"path":"out/x"})", 400},
      {"PUT", "fs/file?path=out/x", "written", 400},
      {"PUT", "fs/file?path=out/new.txt", "written", 400},
      // Inside the workspace, through a link or not.
      {"POST", "fs/create", R"({"path":"inlink/new.txt"})", 204},
      {"PUT", "fs/file?path=inlink/put.txt", "p", 200},
      {"POST", "fs/delete", R"({"path":"out"})", 204},  // the link itself goes
  };
  for (auto& c : cases) {
    auto g = call(c.method, T + c.path, c.body);
    EXPECT_EQ(g.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << g.body;
    if (c.status == 400) {
      EXPECT_EQ(g.code(), "invalid_path") << c.path << " " << c.body;
    }
  }
  // The outside folder still holds only x, with its old content.
  EXPECT_EQ(sh("ls -A '" + outside.path + "'"), "x");
  EXPECT_EQ(testing::Slurp(outside.path + "/x"), "outside\n");
  EXPECT_TRUE(fs::exists(ws + "/in/sub/new.txt"));
  EXPECT_TRUE(fs::exists(ws + "/in/sub/put.txt"));
  EXPECT_TRUE(fs::exists(ws + "/a.txt"));
}

// Each row makes the fake's next answer fail with failStatus and failBody; 0 leaves the fake
// answering on its own. A 413 on a read or write is file_too_large whatever its body, but a 413 on
// a listing stays a failure. Bodies that mimic a refusal under 500 or 503 stay
// sandbox_unavailable. The service's 400 is invalid_path.
TEST_F(SandboxRoutesTest, FileRefusalsGoByStatus) {
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    int failStatus;
    std::string failBody;
    int status;
    const char* code;
  } cases[] = {
      {"read refused", "GET", "fs/file?path=a", 413, "too big", 413, "file_too_large"},
      {"write refused", "PUT", "fs/file?path=a", 413, "", 413, "file_too_large"},
      {"read failing with refusal words", "GET", "fs/file?path=a", 500, "sandbox 413: too big", 502,
       "sandbox_unavailable"},
      {"write failing with refusal words", "PUT", "fs/file?path=a", 503, "upstream said sandbox 413", 502,
       "sandbox_unavailable"},
      {"listing refused stays a failure", "GET", "fs/ls?path=", 413, "too big", 502, "sandbox_unavailable"},
      // Paths the service refuses (failStatus 0: the fake's own answer).
      {"read of a path above the workspace", "GET", "fs/file?path=../x", 0, "", 400, "invalid_path"},
      {"write of an absolute path", "PUT", "fs/file?path=/etc/x", 0, "", 400, "invalid_path"},
      {"listing of a path above the workspace", "GET", "fs/ls?path=a/../../b", 0, "", 400, "invalid_path"},
      {"a refusal of the service", "GET", "fs/file?path=a", 400, "invalid path", 400, "invalid_path"},
  };
  for (const auto& c : cases) {
    if (c.failStatus) fake.FailNext(c.failStatus, c.failBody);
    // Only PUT carries a body.
    auto got = call(c.method, T + c.path, std::string(c.method) == "PUT" ? "x" : "");
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.code(), c.code) << c.name;
  }
}

TEST_F(SandboxRoutesTest, GitRoutes) {
  // Before any repository: the diff says so, stage and commit find none.
  EXPECT_EQ(call("GET", T + "git/diff?mode=staged").body,
            "{\"repo\":false,\"checkpoint\":true,\"commits\":[],\"files\":[]}\n");
  // Here not_found means there is no repository, not that the thread is missing.
  EXPECT_EQ(call("POST", T + "git/stage", R"({"paths":["a"]})").code(), "not_found");
  EXPECT_EQ(call("POST", T + "git/commit", R"({"message":"m"})").code(), "not_found");

  // A repository on branch main with a local identity. The 500 files under f let exactly
  // kMaxStagePaths paths be staged further down.
  sh("git init -q -b main . && git config user.name Ann && git config user.email ann@example.com");
  for (int i = 0; i < 500; ++i) testing::Spit(ws + "/f/" + std::to_string(i) + ".txt", "x\n");
  // Modes turn, commit and branch need ref. Refs with "..", a leading "-" (an encoded
  // "--output=x"), a blank or 129 characters are refused as invalid_request, and a missing ref is
  // not_found. Stage refuses an empty, missing or non-array paths; one invalid path among good
  // ones refuses them all. A path git does not know fails in git (502 git_failed). Commit refuses
  // a message that is blank after trimming, a non-boolean all and unknown fields, and answers 409
  // when nothing is staged.
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "git/diff?mode=turn", "", 400, "invalid_request"},
      {"GET", "git/diff?mode=commit", "", 400, "invalid_request"},
      {"GET", "git/diff?mode=branch", "", 400, "invalid_request"},
      {"GET", "git/diff?mode=everything", "", 400, "invalid_request"},
      {"GET", "git/diff?mode=commit&ref=HEAD..main", "", 400, "invalid_request"},
      {"GET", "git/diff?mode=commit&ref=--output%3Dx", "", 400, "invalid_request"},
      {"GET", "git/diff?mode=turn&ref=t1&to=-p", "", 400, "invalid_request"},
      {"GET", "git/diff?mode=turn&ref=t1&to=a..b", "", 400, "invalid_request"},
      {"GET", "git/diff?mode=commit&ref=a%20b", "", 400, "invalid_request"},
      {"GET", "git/diff?mode=commit&ref=" + std::string(129, 'a'), "", 400, "invalid_request"},
      {"GET", "git/diff?mode=commit&ref=nosuch", "", 404, "not_found"},
      {"GET", "git/diff?mode=branch&ref=nosuch", "", 404, "not_found"},
      {"GET", "git/diff?mode=staged", "", 200, ""},
      {"GET", "git/diff?mode=turn&ref=t1", "", 200, ""},
      {"POST", "git/stage", R"({"paths":[]})", 400, "invalid_request"},
      {"POST", "git/stage", "{}", 400, "invalid_request"},
      {"POST", "git/stage", R"({"paths":"f"})", 400, "invalid_request"},
      {"POST", "git/stage", R"({"paths":["f/1.txt","../x","f/2.txt"]})", 400, "invalid_path"},
      {"POST", "git/stage", R"({"paths":["missing.txt"]})", 502, "git_failed"},
      {"POST", "git/commit", R"({"message":"  \n "})", 400, "invalid_request"},
      {"POST", "git/commit", R"({"message":"nothing staged"})", 409, "nothing_to_commit"},
      {"POST", "git/commit", R"({"message":"m","all":"yes"})", 400, "invalid_request"},
      {"POST", "git/commit", R"({"message":"m","amend":true})", 400, "invalid_request"},
      {"POST", "git/stage", R"({"paths":["f/1.txt"],"all":true})", 400, "invalid_request"},
      {"POST", "git/stage", R"({"paths_escaped":"f"})", 400, "invalid_request"},
  };
  for (auto& c : cases) {
    auto g = call(c.method, T + c.path, c.body);
    // Long answers are cut to 300 bytes in the failure output.
    EXPECT_EQ(g.status, c.status) << c.path << " " << c.body << ": " << g.body.substr(0, 300);
    EXPECT_EQ(g.code(), c.code) << c.path << " " << c.body;
  }
  EXPECT_EQ(call("GET", T + "git/diff?mode=turn&ref=t1").json()["checkpoint"], false);
  EXPECT_EQ(sh("git diff --cached --name-only"), "");  // the bad path staged nothing

  // 500 paths are staged, 501 refused.
  Json paths = Json::array();
  // The /workspace prefix is stripped by cleanPath, so git sees f/N.txt.
  for (int i = 0; i < 500; ++i) paths.push_back("/workspace/f/" + std::to_string(i) + ".txt");
  EXPECT_EQ(call("POST", T + "git/stage", base::Encode(Json{{"paths", paths}})).status, 204);
  EXPECT_EQ(sh("git diff --cached --name-only | wc -l"), "500");
  // A 501st entry, a repeat of f/0.txt: the count alone exceeds kMaxStagePaths, and the answer is
  // invalid_request.
  paths.push_back("f/0.txt");
  EXPECT_EQ(call("POST", T + "git/stage", base::Encode(Json{{"paths", paths}})).code(), "invalid_request");
  auto staged = call("GET", T + "git/diff?mode=staged").json();
  // Every file is new to the repository, so it is "added", and the answer names the current
  // branch.
  EXPECT_EQ(staged["files"].size(), 500u);
  EXPECT_EQ(staged["files"][0]["status"], "added");
  EXPECT_EQ(staged["branch"], "main");

  // A message of 4000 bytes after trimming is taken; 4001 is not.
  std::string msg(4000, 'm');
  // The message is 4001 bytes, one over kMaxCommitMessage.
  EXPECT_EQ(call("POST", T + "git/commit", base::Encode(Json{{"message", msg + "x"}})).code(), "invalid_request");
  // Two blanks and a newline around 4000 bytes are trimmed to exactly 4000, which is taken; git's
  // log then holds the trimmed text.
  auto c = call("POST", T + "git/commit", base::Encode(Json{{"message", "  " + msg + "\n"}}));
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.json()["sha"], sh("git rev-parse HEAD"));
  EXPECT_EQ(sh("git log -1 --format=%B"), msg);
  // f/0.txt is tracked and changed but not staged. all:true commits it anyway.
  testing::Spit(ws + "/f/0.txt", "changed\n");
  auto all = call("POST", T + "git/commit", R"({"message":"all","all":true})");
  EXPECT_EQ(all.json()["sha"], sh("git rev-parse HEAD"));
  // The uncommitted review lists both commits with the newest first and, with the working tree now
  // clean, no files.
  auto log = call("GET", T + "git/diff?mode=uncommitted").json();
  EXPECT_EQ(log["commits"].size(), 2u);
  EXPECT_EQ(log["commits"][0]["subject"], "all");
  EXPECT_EQ(log["files"].size(), 0u);

  // A sub-agent's thread reaches its lead's sandbox.
  EXPECT_EQ(call("GET", "/v1/threads/thread-child/git/diff?mode=staged").json()["branch"], "main");
  // A broken sandbox answers as having no repository.
  fake.NoWorkspace(true);
  // With the workspace gone, the diff answers as a sandbox without a repository instead of
  // failing, and stage and commit answer not_found.
  EXPECT_EQ(call("GET", T + "git/diff?mode=staged").json()["repo"], false);
  EXPECT_EQ(call("POST", T + "git/stage", R"({"paths":["a"]})").code(), "not_found");
  EXPECT_EQ(call("POST", T + "git/commit", R"({"message":"m","all":true})").code(), "not_found");
  fake.NoWorkspace(false);
}

// What git refused a stage or a commit for reaches the client in the error's
// message: a pre-commit hook's own words, a path git does not know.
TEST_F(SandboxRoutesTest, GitRefusalsCarryGitsMessage) {
  // The pre-commit hook prints one lint line on stderr and exits 1. a.txt is untracked, so commit
  // with all:true reaches the hook, and staging the unknown missing.txt fails in git.
  sh("git init -q -b main . && git config user.name Ann && git config user.email ann@example.com && "
     "printf '#!/bin/sh\\necho \"lint: 3 problems in a.txt\" >&2\\nexit 1\\n' > .git/hooks/pre-commit && "
     "chmod +x .git/hooks/pre-commit && echo a > a.txt");
  struct Case {
    const char* name;
    std::string path, body, said;
    bool same;  // the repository stays as it was
  } cases[] = {
      {"a pre-commit hook", "git/commit", R"({"message":"m","all":true})", "lint: 3 problems in a.txt", false},
      {"a path git does not know", "git/stage", R"({"paths":["missing.txt"]})", "missing.txt", true},
  };
  for (auto& c : cases) {
    // A snapshot of the repository before each call. Only the stage case requires it unchanged.
    const std::string before = testing::RepoState(ws);
    auto g = call("POST", T + c.path, c.body);
    if (c.same) {
      EXPECT_EQ(testing::RepoState(ws), before) << c.name;
    }
    EXPECT_EQ(g.status, 502) << c.name;
    EXPECT_EQ(g.code(), "git_failed") << c.name;
    // git's own words appear inside the error's message field.
    std::string message = g.json()["error"].value("message", "");
    EXPECT_NE(message.find(c.said), std::string::npos) << c.name << ": " << g.body;
  }
  // No commit was ever made: HEAD still does not resolve.
  EXPECT_EQ(sh("git rev-parse -q --verify HEAD"), "");
}

// Each route answers another user's thread exactly as a thread that does not exist (404
// not_found), so the answer does not reveal which one it was. X-User "nobody" gets 401 on every
// route.
TEST_F(SandboxRoutesTest, OnlyTheUsersOwnThreads) {
  struct Route {
    const char* method;
    const char* path;
    const char* body;
  } all[] = {
      {"GET", "fs/ls?path=", ""},
      {"GET", "fs/file?path=a", ""},
      {"PUT", "fs/file?path=a", "x"},
      {"POST", "fs/create", R"({"path":"a"})"},
      {"POST", "fs/move", R"({"from":"a","to":"b"})"},
      {"POST", "fs/delete", R"({"path":"a"})"},
      {"GET", "git/diff?mode=staged", ""},
      {"POST", "git/stage", R"({"paths":["a"]})"},
      {"POST", "git/commit", R"({"message":"m"})"},
      {"POST", "terminal", ""},
  };
  // The fake's request count stays the same across all these calls, so authentication and the
  // thread lookup both come before any call to the service.
  size_t before = fake.Requests().size();
  for (auto& r : all) {
    for (const char* thread : {"thread-other", "no-such-thread"}) {
      auto g = call(r.method, std::string("/v1/threads/") + thread + "/" + r.path, r.body);
      EXPECT_EQ(g.status, 404) << thread << " " << r.path;
      EXPECT_EQ(g.code(), "not_found") << thread << " " << r.path;
    }
    auto denied = call(r.method, T + r.path, r.body, "nobody");
    EXPECT_EQ(denied.status, 401) << r.path;
    EXPECT_EQ(denied.code(), "unauthorized");
  }
  EXPECT_EQ(fake.Requests().size(), before);  // none reached the service
  // The owner reaches it.
  EXPECT_EQ(call("GET", "/v1/threads/thread-other/fs/ls?path=", "", kOther).status, 200);
}

// ---- the terminal ----

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A synchronous Beast WebSocket client with its own io_context. ec holds the last error. open
// sends a Cookie and an Origin, which the proxy must not pass to the service.
struct WSClient {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::error_code ec;

  bool open(int port, const std::string& target) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ws.next_layer().connect(ep, ec);
    if (ec) return false;
    timeval tv{30, 0};  // a read that never comes fails the test instead of hanging it
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::cookie, "session=secret");
      req.set(beast::http::field::origin, "http://localhost:1420");
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    return !ec;
  }
  // Reads until the output holds want; the output so far.
  std::string readUntil(const std::string& want) {
    std::string got;
    // The loop also ends on a read error, leaving ec set. Cases read until "never" to wait for the
    // socket's close and then check ec.
    while (got.find(want) == std::string::npos) {
      beast::flat_buffer b;
      ws.read(b, ec);
      if (ec) break;
      got += beast::buffers_to_string(b.data());
    }
    return got;
  }
};

// An upgrade request that the proxy refuses: its status and plain text.
std::pair<int, std::string> refusedUpgrade(const std::string& url) {
  // A plain HTTP client sending the upgrade headers, so a refusal's status and plain text read as
  // an ordinary reply. A transport error is not checked, and the empty reply's status is then
  // compared.
  base::HttpClient http;
  base::HttpRequest req;
  req.url = url;
  req.headers.Add("Upgrade", "websocket");
  req.headers.Add("Connection", "Upgrade");
  req.headers.Add("Sec-WebSocket-Version", "13");
  req.headers.Add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  auto r = http.Do(base::Background(), req);
  return {r.value.status, r.value.body};
}

// The ticket URL is "/v1/terminal/" (13 characters) followed by 48 lowercase hex digits.
TEST_F(SandboxRoutesTest, TerminalThroughTheProxy) {
  auto open = call("POST", T + "terminal");
  ASSERT_EQ(open.status, 200);
  std::string url = open.json()["url"];
  ASSERT_EQ(url.size(), std::string("/v1/terminal/").size() + 48);
  std::string ticket = url.substr(13);
  EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);

  WSClient c;
  // The query holds cols=100, rows=30, an unknown evil=1 and a second cols=7. Only
  // cols=100&rows=30 reaches the service, so the first cols wins and the rest is dropped.
  ASSERT_TRUE(c.open(served.srv->Port(), url + "?cols=100&rows=30&evil=1&cols=7")) << c.ec.message();
  c.ws.binary(true);
  // The terminal echoes the typed "h''i", but the shell prints "hi", so "\nhi" matches only the
  // command's output. stty size prints rows, then cols: "30 100".
  c.ws.write(asio::buffer(std::string("stty size; echo h''i\r")), c.ec);
  std::string out = c.readUntil("\nhi");
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_NE(out.find("\nhi"), std::string::npos) << out;
  // A resize message reaches the service unchanged.
  c.ws.text(true);
  // The resize goes as a text frame. The answer "20 90" to the next stty size shows the service
  // applied it.
  c.ws.write(asio::buffer(std::string(R"({"type":"resize","cols":90,"rows":20})")), c.ec);
  c.ws.binary(true);
  c.ws.write(asio::buffer(std::string("stty size\r")), c.ec);
  EXPECT_NE(c.readUntil("20 90").find("20 90"), std::string::npos);
  // The service's request: only cols and rows, the service token, no cookie or origin.
  testing::ServerRequest term;
  // The last terminal request the fake saw.
  for (auto& r : fake.Requests())
    if (r.path.ends_with("/terminal")) term = r;
  EXPECT_EQ(term.target, "/v1/sandboxes/" + env->ID(lead) + "/terminal?cols=100&rows=30");
  EXPECT_EQ(term.Header("Authorization"), "Bearer " + fake.Token());
  EXPECT_EQ(term.Header("Cookie"), "");
  EXPECT_EQ(term.Header("Origin"), "");
  // bash's end closes the browser's socket.
  c.ws.write(asio::buffer(std::string("exit\r")), c.ec);
  // exit ends the shell. The service's end closes the browser side with a close frame, so the read
  // fails with websocket::error::closed.
  c.readUntil("never");
  EXPECT_EQ(c.ec, websocket::error::closed) << c.ec.message();

  // The browser's close reaches the service with its code.
  WSClient second;
  // A second terminal needs a new ticket.
  ASSERT_TRUE(second.open(served.srv->Port(), call("POST", T + "terminal").json()["url"]));
  // The ended signal is taken before the close so that the terminal's end cannot come before it.
  auto ended = fake.TerminalEnded();
  // The close code 4001 and its reason go to the proxy, which passes the code on to the service.
  second.ws.close(websocket::close_reason(static_cast<websocket::close_code>(4001), "bye"), second.ec);
  EXPECT_TRUE(ended->WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(fake.TerminalCloseCode(), 4001);

  // A ticket opens one terminal only, within 30 seconds.
  const std::pair<int, std::string> refused = {401, "invalid or expired ticket"};
  // The first ticket was used once already.
  EXPECT_EQ(refusedUpgrade(served.url + url), refused);
  std::string late = call("POST", T + "terminal").json()["url"];
  // 31 seconds is past kTicketLife, so the fresh, unused ticket is refused too.
  clock_offset_ = 31;
  EXPECT_EQ(refusedUpgrade(served.url + late), refused);
  EXPECT_EQ(refusedUpgrade(served.url + "/v1/terminal/never-issued"), refused);
}

// ---- the terminal over TLS ----

// The service's terminal requests received so far.
size_t terminalRequests(const testing::FakeSandbox& fake) {
  // Each terminal path adds one, as a bool converted to size_t.
  size_t n = 0;
  for (auto& r : fake.Requests()) n += r.path.ends_with("/terminal");
  return n;
}

// Trusts only this certificate (SSL_CERT_FILE) while it lives.
struct TrustOnly {
  testing::TempDir dir;
  testing::EnvGuard env{"SSL_CERT_FILE", "SSL_CERT_DIR"};
  explicit TrustOnly(const testing::TestCert& c) {
    std::string file = dir.path + "/trusted.pem";
    // A PEM file holding only this certificate.
    testing::Spit(file, c.cert_pem);
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.path.c_str(), 1);  // not the system's folder of authorities
  }
};

// The routes on their own server, with this backend: each case its own, so no
// running handler ever sees the environment change.
struct ServedWith {
  // A copy of the fixture's environment with its client swapped for this backend. These routes
  // read the real steady clock, and the authentication always answers the local user.
  std::shared_ptr<SandboxRoutes> routes;
  Served s;
  ServedWith(const RemoteEnv& base, std::shared_ptr<Backend> client, ThreadLookup lookup) {
    auto e = std::make_shared<RemoteEnv>(base);
    e->client = std::move(client);
    routes = std::make_shared<SandboxRoutes>(e, std::move(lookup));
    RegisterRoutes(*s.mux, routes,
                   [](const httpx::Request&) -> Result<std::string> { return std::string(agent::kLocalUserID); });
    s.start();
  }
  // Issues a ticket by calling openTerminal directly for sandbox "sbx", with no thread lookup, and
  // gives the path part of the URL.
  std::string ticket() { return base::Parse(routes->openTerminal("sbx").body).value["url"]; }
};

// Each host form gets its own ServedWith and a Client aimed at the fake's TLS endpoint under that
// host. The terminal's output, the one completed handshake, the SNI seen and the token show the
// whole session went through TLS.
TEST_F(SandboxRoutesTest, TerminalOverTLS) {
  auto cert = testing::MakeSelfSignedCert({"localhost", "127.0.0.1"});
  TrustOnly trust(cert);
  struct Case {
    const char* host;
    const char* sni;  // what the service saw: names are sent, address literals are not
  } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.host);
    // ServeTLS gives the URL the Client dials, with k.host as its host.
    ServedWith with(*env, std::make_shared<Client>(fake.ServeTLS(cert, k.host), fake.Token()), lookup());
    WSClient c;
    ASSERT_TRUE(c.open(with.s.srv->Port(), with.ticket() + "?cols=100&rows=30")) << c.ec.message();
    c.ws.binary(true);
    c.ws.write(asio::buffer(std::string("stty size; echo h''i\r")), c.ec);
    std::string out = c.readUntil("\nhi");
    EXPECT_NE(out.find("30 100"), std::string::npos) << out;
    EXPECT_NE(out.find("\nhi"), std::string::npos) << out;
    EXPECT_EQ(fake.TLS()->Handshakes(), 1);
    EXPECT_EQ(fake.TLS()->ServerName(), k.sni);
    testing::ServerRequest term;
    for (auto& r : fake.Requests())
      if (r.path.ends_with("/terminal")) term = r;
    EXPECT_EQ(term.Header("Authorization"), "Bearer " + fake.Token());
    // bash's end closes the browser's socket, through TLS.
    c.ws.write(asio::buffer(std::string("exit\r")), c.ec);
    c.readUntil("never");
    EXPECT_EQ(c.ec, websocket::error::closed) << c.ec.message();
  }
  // The browser's close reaches the service with its code.
  ServedWith with(*env, std::make_shared<Client>(fake.ServeTLS(cert), fake.Token()), lookup());
  WSClient second;
  ASSERT_TRUE(second.open(with.s.srv->Port(), with.ticket()));
  auto ended = fake.TerminalEnded();
  second.ws.close(websocket::close_reason(static_cast<websocket::close_code>(4002), "bye"), second.ec);
  EXPECT_TRUE(ended->WaitFor(std::chrono::seconds(30)));
  EXPECT_EQ(fake.TerminalCloseCode(), 4002);
}

// Three ways verification fails: a certificate for another name, a name when the URL holds an
// address, and a certificate nobody trusts. Each must answer 502 "sandbox unreachable", with one
// failed handshake on the service, no completed one, no terminal request and the reason in the
// log.
TEST_F(SandboxRoutesTest, TerminalOverTLSRefusesACertificateForAnotherNameOrUntrusted) {
  auto stranger = testing::MakeSelfSignedCert({"localhost", "127.0.0.1"});  // trusted by nobody
  struct Case {
    const char* what;
    std::vector<std::string> names;  // on the service's certificate
    bool trusted;
    const char* host;  // in SANDBOX_URL
    const char* logged;
  } cases[] = {
      {"another name", {"other.test"}, true, "localhost", "hostname mismatch"},
      {"a name, not the address", {"localhost"}, true, "127.0.0.1", "IP address mismatch"},
      {"untrusted", {"localhost"}, false, "localhost", "self-signed certificate"},
  };
  std::mutex mu;
  std::string log;
  // Server threads may log at the same time as the case reads the log, hence the mutex.
  base::SetLogSink([&](const std::string& line) {
    std::lock_guard g(mu);
    log += line + "\n";
  });
  struct Restore {
    ~Restore() { base::SetLogSink(nullptr); }  // also when an assertion ends the test early
  } restore;
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto cert = testing::MakeSelfSignedCert(k.names);
    // In the untrusted case, trust goes to the stranger's certificate and not to the one the
    // service presents.
    TrustOnly trust(k.trusted ? cert : stranger);
    ServedWith with(*env, std::make_shared<Client>(fake.ServeTLS(cert, k.host), fake.Token()), lookup());
    size_t before = terminalRequests(fake);
    EXPECT_EQ(refusedUpgrade(with.s.url + with.ticket()), std::make_pair(502, std::string("sandbox unreachable")));
    // The service saw the handshake fail (the proxy's alert may come a moment after its answer).
    testing::Eventually([&] { return fake.TLS()->Failures() > 0; });
    EXPECT_EQ(fake.TLS()->Failures(), 1);
    EXPECT_EQ(fake.TLS()->Handshakes(), 0);
    EXPECT_EQ(terminalRequests(fake), before);  // nothing reached the service, in plain text or otherwise
    // The lock keeps the log steady while it is read and cleared.
    std::lock_guard g(mu);
    EXPECT_NE(log.find(k.logged), std::string::npos) << log;
    log.clear();
  }
}

// Three backends: one that is not a remote Client answers 501, a Client whose URL has an
// unsupported scheme answers 500, and a Client aimed at a loopback port with no terminal to reach
// answers 502.
TEST_F(SandboxRoutesTest, TerminalWithoutAServiceToReach) {
  struct Case {
    std::shared_ptr<Backend> backend;
    int status;
    const char* text;
  } cases[] = {
      {std::make_shared<LocalOnly>(), 501, "terminal needs a remote sandbox"},
      {std::make_shared<Client>("ftp://sandbox", "t"), 500, "sandbox misconfigured"},
      {std::make_shared<Client>("http://127.0.0.1:1", "t"), 502, "sandbox unreachable"},
  };
  for (auto& c : cases) {
    auto e = std::make_shared<RemoteEnv>(*env);
    e->client = c.backend;
    // The routes live on the stack, not in a shared_ptr.
    SandboxRoutes r(e, [this](const std::string& u, const std::string& id) { return store->Thread(u, id); });
    Served s;
    // A no-op deleter, because r is owned by the stack. s is declared after r, so it is destroyed
    // first and its server stops before r goes away.
    RegisterRoutes(*s.mux, std::shared_ptr<SandboxRoutes>(&r, [](SandboxRoutes*) {}),
                   [](const httpx::Request&) -> Result<std::string> { return std::string(agent::kLocalUserID); });
    s.start();
    std::string url = base::Parse(r.openTerminal("sbx").body).value["url"];
    EXPECT_EQ(refusedUpgrade(s.url + url), std::make_pair(c.status, std::string(c.text)));
  }
}

// ---- names, links ----

// Every name the diff answer holds can be staged as it stands: names that git
// C-quotes and names with blanks at either end.
TEST_F(SandboxRoutesTest, OddNamesAreStagedFromTheDiffAnswer) {
  // git C-quotes names with a quote, a backslash, a newline or a tab. "same.txt " and "same.txt"
  // differ only by a trailing blank. The stage route keeps every byte of a path, so each name from
  // the diff answer is sent back exactly as listed.
  sh("git init -q -b main . && git config user.name Ann && git config user.email ann@example.com");
  const std::set<std::string> names = {"quote\"double.txt", "back\\slash.txt", "new\nline.txt", "tab\there.txt",
                                       "same.txt ",         "same.txt",        " lead.txt",     "dir/x  .txt"};
  // Each file's content is its own name.
  for (auto& n : names) testing::Spit(ws + "/" + n, n + "\n");
  auto d = call("GET", T + "git/diff?mode=uncommitted");
  ASSERT_EQ(d.status, 200) << d.body;
  const Json answer = d.json();
  std::set<std::string> listed;
  for (auto& f : answer["files"]) listed.insert(f["path"].get<std::string>());
  EXPECT_EQ(listed, names) << d.body.substr(0, 2000);
  std::set<std::string> staged;
  testing::TempDir tmp;
  const std::string cached = tmp.path + "/cached";
  // Files are staged one at a time. After each one, the staged set must match exactly, so a name
  // that staged a neighbour instead of itself would show.
  for (auto& f : answer["files"]) {
    std::string p = f["path"];
    auto st = call("POST", T + "git/stage", base::Encode(Json{{"paths", Json::array({p})}}));
    EXPECT_EQ(st.status, 204) << p << ": " << st.body;
    staged.insert(p);
    // The list goes through a file because sh trims its output, which would cut blanks at the ends
    // of a name. -z and the split on NUL keep a name that holds a newline whole.
    sh("git diff --cached --name-only -z > '" + cached + "'");
    auto out = base::Split(testing::Slurp(cached), std::string(1, '\0'));
    std::set<std::string> in(out.begin(), out.end());
    // The final NUL leaves an empty piece after the split.
    in.erase("");
    EXPECT_EQ(in, staged) << "after " << p;
  }
  // Each name stays its own: unstaging "same.txt " leaves "same.txt" staged.
  EXPECT_EQ(call("POST", T + "git/stage", R"({"paths":["same.txt "],"unstage":true})").status, 204);
  const Json left = call("GET", T + "git/diff?mode=staged").json()["files"];
  std::set<std::string> after;
  for (auto& f : left) after.insert(f["path"].get<std::string>());
  std::set<std::string> want = names;
  want.erase("same.txt ");
  EXPECT_EQ(after, want);
}

// Names that are not UTF-8 (Latin-1 bytes, a lone continuation byte) and
// names beyond ASCII are listed by the diff with their bytes along
// (path_escaped, old_path_escaped): the file route opens them and the stage
// route stages them from that form.
TEST_F(SandboxRoutesTest, NamesThatAreNotUTF8TravelIntact) {
  sh("git init -q -b main . && git config user.name Ann && git config user.email ann@example.com");
  // latin and lone hold bytes that are not valid UTF-8; utf8 is valid UTF-8 beyond ASCII.
  const std::string latin = "nam\xe9.txt", lone = "dir\x80/x.txt", utf8 = "caf\xc3\xa9.txt";
  const std::string renamed = "old\xff.txt";
  std::string text;
  for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + "\n";
  // Twenty committed lines and an unchanged content let git see the later move to "new\xfe.txt" as
  // a rename with an old path.
  testing::Spit(ws + "/" + renamed, text);
  sh("git add -A && git commit -q -m one");
  for (auto& n : {latin, lone, utf8}) testing::Spit(ws + "/" + n, n + "\n");
  fs::rename(ws + "/" + renamed, ws + "/" + "new\xfe.txt");
  // Listing the diff and reading files must not change the repository; this snapshot checks that.
  const std::string before = testing::RepoState(ws);
  auto d = call("GET", T + "git/diff?mode=uncommitted");
  ASSERT_EQ(d.status, 200) << d.body;
  std::map<std::string, Json> byBytes;  // the raw name of each listed file
  const Json answer = d.json();
  for (auto& f : answer["files"]) {
    // The raw name comes from path_escaped when it is present and from path otherwise.
    std::string raw = f["path"];
    if (f.contains("path_escaped")) {
      ASSERT_TRUE(httpx::PercentDecode(f["path_escaped"].get<std::string>(), &raw, true));
    }
    byBytes[raw] = f;
  }
  std::set<std::string> listed;
  for (auto& [k, v] : byBytes) listed.insert(k);
  EXPECT_EQ(listed, std::set<std::string>({latin, lone, utf8, "new\xfe.txt"})) << d.body;
  // A valid UTF-8 name goes out as it is, with no path_escaped.
  EXPECT_EQ(byBytes[utf8]["path"], utf8);
  EXPECT_FALSE(byBytes[utf8].contains("path_escaped"));
  // The old name's byte 0xFF travels as "%FF".
  EXPECT_EQ(byBytes["new\xfe.txt"]["old_path_escaped"], "old%FF.txt");
  // Opened by the escaped form, then staged by it.
  for (auto& n : {latin, lone}) {
    // The escaped form goes into the query unchanged, and its %XX sequences decode to the raw
    // bytes.
    std::string esc = byBytes[n]["path_escaped"];
    auto got = call("GET", T + "fs/file?path=" + esc);
    EXPECT_EQ(got.status, 200) << esc;
    EXPECT_EQ(got.body, n + "\n") << esc;
  }
  EXPECT_EQ(testing::RepoState(ws), before) << "the review or a read changed the repository";
  Json escaped = Json::array();
  for (auto& n : {latin, lone, std::string("new\xfe.txt")}) escaped.push_back(byBytes[n]["path_escaped"]);
  auto st = call("POST", T + "git/stage", base::Encode(Json{{"paths_escaped", escaped}}));
  EXPECT_EQ(st.status, 204) << st.body;
  EXPECT_EQ(sh("git status --porcelain -z | tr '\\0' '|'"),
            "A  dir\x80/x.txt|A  nam\xe9.txt|R  new\xfe.txt|old\xff.txt|?? caf\xc3\xa9.txt|");
  // "%zz" is not valid percent encoding, so the whole request is invalid_request.
  EXPECT_EQ(call("POST", T + "git/stage", R"({"paths_escaped":["bad%zz"]})").code(), "invalid_request");
}

// A dangling link is an existing entry: nothing is created through it.
TEST_F(SandboxRoutesTest, ADanglingLinkIsAnExistingEntry) {
  // Both links point to paths outside the workspace that do not exist. Creating at a link's name,
  // as a file or a folder, or moving onto one answers 409 file_exists. Nothing appears outside,
  // the link stays, and a.txt keeps its content because the move never happened.
  testing::TempDir outside("pelmora-outside");
  fs::create_symlink(outside.path + "/made.txt", ws + "/to-file");
  fs::create_symlink(outside.path + "/made-dir", ws + "/to-dir");
  testing::Spit(ws + "/a.txt", "a\n");
  struct Case {
    std::string path, body;
  } cases[] = {
      {"fs/create", R"({"path":"to-file"})"},
      {"fs/create", R"({"path":"to-file","type":"file"})"},
      {"fs/create", R"({"path":"to-dir","type":"dir"})"},
      {"fs/move", R"({"from":"a.txt","to":"to-file"})"},
  };
  for (auto& c : cases) {
    auto g = call("POST", T + c.path, c.body);
    EXPECT_EQ(g.status, 409) << c.body << ": " << g.body;
    EXPECT_EQ(g.code(), "file_exists") << c.body;
  }
  EXPECT_FALSE(fs::exists(outside.path + "/made.txt"));
  EXPECT_FALSE(fs::exists(outside.path + "/made-dir"));
  EXPECT_TRUE(fs::is_symlink(ws + "/to-file"));
  EXPECT_EQ(testing::Slurp(ws + "/a.txt"), "a\n");
}

// ---- a service that never answers ----

// Sends a request on a connection of its own and leaves it open; the socket.
int sendRaw(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  // Content-Length is sent even for an empty body. MSG_NOSIGNAL turns a peer that has gone into an
  // error instead of a SIGPIPE that would end the process. The socket stays open for the caller to
  // close or half-close.
  int fd = pelmora::testing::DialLoopback(port);
  if (fd < 0) return -1;
  std::string req = method + " " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The reply's first line on fd, waiting at most timeout.
std::string statusLine(int fd, std::chrono::milliseconds timeout) {
  // Polls for the time left and stops at the timeout, at the end of the stream or on an error, so
  // a silent server yields "" and not a hang. Without a CRLF, substr gives all that came.
  std::string got;
  char b[4096];
  auto until = std::chrono::steady_clock::now() + timeout;
  while (got.find("\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got.substr(0, got.find("\r\n"));
}

// SilentServer accepts connections and never answers, and counts the connections it has accepted
// and seen closed. with is built after the base SetUp, because it copies env.
class StalledServiceTest : public SandboxRoutesTest {
 protected:
  testing::SilentServer silent;
  std::unique_ptr<ServedWith> with;
  void SetUp() override {
    SandboxRoutesTest::SetUp();
    with = std::make_unique<ServedWith>(*env, std::make_shared<Client>(silent.URL(), fake.Token()), lookup());
  }
  int port() const { return with->s.srv->Port(); }
};

// A client that leaves ends its request toward the service at once, whatever
// the route: the service sees the connection close.
TEST_F(StalledServiceTest, AClientThatLeavesEndsItsSandboxRequest) {
  // n counts the service's connections so far. Each case waits until its request has reached the
  // service, then closes the client; the service's nth connection must close within five seconds.
  struct Case {
    const char* method;
    std::string path, body;
  } cases[] = {
      {"GET", "fs/ls?path=", ""},
      {"GET", "fs/file?path=a.txt", ""},
      {"PUT", "fs/file?path=a.txt", "data"},
      {"POST", "fs/create", R"({"path":"a.txt"})"},
      {"GET", "git/diff?mode=uncommitted", ""},
      {"POST", "git/stage", R"({"paths":["a.txt"]})"},
      {"POST", "git/commit", R"({"message":"m"})"},
  };
  int n = 0;
  for (auto& c : cases) {
    int fd = sendRaw(port(), c.method, T + c.path, c.body);
    ASSERT_GE(fd, 0);
    ++n;
    ASSERT_TRUE(silent.WaitAccepted(n, std::chrono::seconds(10))) << c.path;
    auto t0 = std::chrono::steady_clock::now();
    ::close(fd);
    EXPECT_TRUE(silent.WaitClosed(n, std::chrono::seconds(5))) << c.path << " still asks the service";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.path;
  }
}

// Requests toward the service at one time are bounded; one over the bound is
// answered at once, and the bound frees up as requests end.
TEST_F(StalledServiceTest, SandboxRequestsAtOneTimeAreBounded) {
  // 64 listings each hold one call open toward the silent service. The 65th is answered at once
  // with 502 and never reaches it. Once the clients close and all 64 service connections close,
  // the next request reaches the service again as its 65th connection.
  std::vector<int> fds;
  for (int i = 0; i < kMaxInFlight; ++i) {
    fds.push_back(sendRaw(port(), "GET", T + "fs/ls?path=" + std::to_string(i)));
    ASSERT_GE(fds.back(), 0);
  }
  ASSERT_TRUE(silent.WaitAccepted(kMaxInFlight, std::chrono::seconds(20)));
  int over = sendRaw(port(), "GET", T + "fs/ls?path=over");
  EXPECT_EQ(statusLine(over, std::chrono::seconds(10)), "HTTP/1.1 502 Bad Gateway");
  ::close(over);
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(silent.WaitClosed(kMaxInFlight, std::chrono::seconds(10)));
  int again = sendRaw(port(), "GET", T + "fs/ls?path=again");
  EXPECT_TRUE(silent.WaitAccepted(kMaxInFlight + 1, std::chrono::seconds(10)));
  ::close(again);
}

// Stopping the routes ends the requests in flight at once.
TEST_F(StalledServiceTest, StopEndsTheRequestsInFlight) {
  // Once both calls reach the service, Stop must give each client a status line and close both
  // service connections within five seconds.
  int ls = sendRaw(port(), "GET", T + "fs/ls?path=");
  int diff = sendRaw(port(), "GET", T + "git/diff?mode=staged");
  ASSERT_TRUE(silent.WaitAccepted(2, std::chrono::seconds(10)));
  auto t0 = std::chrono::steady_clock::now();
  with->routes->Stop();
  EXPECT_NE(statusLine(ls, std::chrono::seconds(5)), "");
  EXPECT_NE(statusLine(diff, std::chrono::seconds(5)), "");
  EXPECT_TRUE(silent.WaitClosed(2, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ::close(ls);
  ::close(diff);
}

// A client that half-closes after its request (HTTP/1.1 allows it) has not
// left: every route answers it as it answers any client. An interim
// "100 Continue" may come before the answer.
TEST_F(SandboxRoutesTest, AClientThatHalfClosesGetsItsAnswer) {
  // A committed a.txt that is then changed and an untracked s.txt, so the diff, stage and commit
  // routes all have work to do.
  sh("git init -q -b main . && git config user.name Ann && git config user.email ann@example.com && "
     "echo a > a.txt && git add a.txt && git commit -q -m one && echo b > a.txt && echo s > s.txt");
  struct Case {
    const char* method;
    std::string path, body;
    int status;
  } cases[] = {
      {"GET", "fs/ls?path=", "", 200},
      {"GET", "fs/file?path=a.txt", "", 200},
      {"PUT", "fs/file?path=put.txt", "put\n", 200},
      {"POST", "fs/create", R"({"path":"made.txt"})", 204},
      {"POST", "fs/move", R"({"from":"made.txt","to":"moved.txt"})", 204},
      {"POST", "fs/delete", R"({"path":"moved.txt"})", 204},
      {"GET", "git/diff?mode=uncommitted", "", 200},
      {"POST", "git/stage", R"({"paths":["s.txt"]})", 204},
      {"POST", "git/commit", R"({"message":"half"})", 200},
  };
  for (auto& c : cases) {
    int fd = sendRaw(served.srv->Port(), c.method, T + c.path, c.body);
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    // The whole reply: the server closes the connection after it (the next
    // request's read finds the end).
    std::string got;
    char b[4096];
    // Reads until recv returns 0 or an error, that is until the server closes, collecting the
    // whole reply.
    EXPECT_TRUE(testing::Eventually([&] {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) return false;
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n > 0) got.append(b, static_cast<size_t>(n));
      return n <= 0;
    })) << c.path;
    ::close(fd);
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    while (got.starts_with(interim)) got.erase(0, interim.size());
    // The table holds only 200 and 204, so the reason phrase is "OK" or "No Content".
    EXPECT_EQ(got.substr(0, got.find("\r\n")),
              "HTTP/1.1 " + std::to_string(c.status) + " " + (c.status == 200 ? "OK" : "No Content"))
        << c.method << " " << c.path << ": " << got.substr(0, 400);
  }
  // The half-closed commit and upload really took effect.
  EXPECT_EQ(sh("git log -1 --format=%s"), "half");
  EXPECT_EQ(testing::Slurp(ws + "/put.txt"), "put\n");
}

// The service's terminal must answer within its limit: 502 "sandbox
// unreachable" after kTerminalOpenLimit; stopping ends the wait at once.
TEST_F(StalledServiceTest, TerminalOfAServiceThatNeverAnswers) {
  // The first open waits for the whole kTerminalOpenLimit, within half a second below it and five
  // seconds above, and then its service connection closes.
  const std::pair<int, std::string> unreachable = {502, "sandbox unreachable"};
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(refusedUpgrade(with->s.url + with->ticket()), unreachable);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, kTerminalOpenLimit - std::chrono::milliseconds(500));
  EXPECT_LT(took, kTerminalOpenLimit + std::chrono::seconds(5));
  std::printf("terminal of a silent service: 502 after %.1f s\n", std::chrono::duration<double>(took).count());
  EXPECT_TRUE(silent.WaitClosed(1, std::chrono::seconds(5)));

  // Stops the routes as soon as the second open reaches the service, so the second refusal must
  // come well before the limit runs out.
  std::thread stopper([&] {
    silent.WaitAccepted(2, std::chrono::seconds(10));
    with->routes->Stop();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(refusedUpgrade(with->s.url + with->ticket()), unreachable);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  stopper.join();
}

// Stopping the routes ends an open terminal at once, on both sides.
TEST_F(SandboxRoutesTest, StopEndsAnOpenTerminal) {
  // On the fixture's fake service: after the terminal answers, Stop must end the browser's socket
  // with any error within five seconds and end the service's terminal as well.
  WSClient c;
  std::string url = call("POST", T + "terminal").json()["url"];
  ASSERT_TRUE(c.open(served.srv->Port(), url + "?cols=100&rows=30")) << c.ec.message();
  c.ws.binary(true);
  c.ws.write(asio::buffer(std::string("stty size; echo h''i\r")), c.ec);
  ASSERT_NE(c.readUntil("\nhi").find("\nhi"), std::string::npos);
  auto ended = fake.TerminalEnded();
  auto t0 = std::chrono::steady_clock::now();
  routes->Stop();
  c.readUntil("never");
  EXPECT_TRUE(c.ec) << "still open";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(ended->WaitFor(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace pelmora::sandbox
