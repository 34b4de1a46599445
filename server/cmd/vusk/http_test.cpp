// End-to-end tests of HTTP mode: the real program on 127.0.0.1 with an
// ephemeral port, spoken to with a real HTTP client and raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>

#include "agent/records.h"
#include "base/httpclient.h"
#include "base/json.h"
#include "base/text.h"
#include "testing/dial.h"
#include "testing/eventually.h"
#include "testing/fake_chat.h"
#include "testing/fake_sandbox.h"
#include "testing/files.h"
#include "testing/proc.h"
#include "testing/process.h"
#include "testing/silent_server.h"

using namespace pelmora;
using namespace std::chrono_literals;
using base::Json;
using pelmora::testing::Child;
using pelmora::testing::ProcStatus;

namespace {

const std::string kVusk = VUSK_BINARY;
namespace fs = std::filesystem;

struct TempDir {
  fs::path root;
  TempDir() {
    char tmpl[] = "/tmp/vusk_http.XXXXXX";
    root = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(root); }
};

// A running `vusk app-server --listen 127.0.0.1:0` and a client for it.
struct Server {
  TempDir dir;
  std::unique_ptr<Child> child;
  std::string host = "127.0.0.1";
  int port = 0;
  base::HttpClient client;

  // shell: commands a shell runs before it becomes the program (limits).
  explicit Server(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {},
                  const std::string& listen = "127.0.0.1:0", const std::string& shell = "") {
    std::map<std::string, std::string> e = {
        {"PELMORA_REPLAY", "1"},   {"HOME", dir.root.string()}, {"XDG_CONFIG_HOME", (dir.root / "config").string()},
        {"DEEPSEEK_API_KEY", ""},  {"SANDBOX_URL", ""},         {"SANDBOX_TOKEN", ""},
        {"PELMORA_HTTP_TOKEN", ""}};
    for (auto& [k, v] : env) e[k] = v;
    std::vector<std::string> a = {"app-server", "--listen", listen};
    a.insert(a.end(), args.begin(), args.end());
    if (shell.empty()) {
      child = std::make_unique<Child>(kVusk, a, e);
    } else {
      a.insert(a.begin(), {"-c", shell + "; exec \"$0\" \"$@\"", kVusk});
      child = std::make_unique<Child>("/bin/sh", a, e);
    }
    std::regex re("vusk app-server listening\"? addr=\"?[^ \"]*:([0-9]+)\"?( port=\"?([0-9]+))?");
    pelmora::testing::Eventually([&] {
      std::smatch m;
      std::string err = child->Stderr();
      if (!std::regex_search(err, m, re)) return false;
      port = std::stoi(m[3].matched ? m[3].str() : m[1].str());  // the bound port; the address's in older builds
      return true;
    });
  }
  ~Server() {
    child->Signal(SIGTERM);
    child->Wait(10s);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  base::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::HttpRequest req;
    req.method = method;
    req.url = url(path);
    req.body = body;
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    child->Stderr();  // keeps the log pipe from filling up
    auto r = client.Do(base::Background(), req);
    EXPECT_FALSE(r.err) << base::Text(r.err);
    return r.value;
  }
  Json json(const std::string& method, const std::string& path, const Json& body, int want) {
    auto r = call(method, path, base::Encode(body), {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, want) << method << " " << path << " " << r.body;
    return base::Parse(r.body).value;
  }
  Json get(const std::string& path, int want = 200) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return base::Parse(r.body).value;
  }
};

std::string errorBody(const std::string& code) { return "{\"error\":{\"code\":\"" + code + "\"}}\n"; }

// One server-sent event frame.
struct Frame {
  int64_t id = 0;
  std::string event;
  Json data;
};

// Reads an event stream until it ends (or stop says so); frames and ": ping" comments.
struct StreamRead {
  int status = 0;
  std::vector<Frame> frames;
  int pings = 0;
  std::string raw;
};
StreamRead readStream(Server& s, const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
                      std::function<bool(const StreamRead&)> stop = nullptr) {
  StreamRead out;
  base::HttpRequest req;
  req.url = s.url(path);
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::string buf;
  base::HttpClient client;
  auto r = client.Do(
      ctx, req,
      [&](const base::HttpResponse& h) -> base::Error {
        out.status = h.status;
        return nullptr;
      },
      [&](std::string_view piece) -> base::Error {
        out.raw.append(piece);
        buf.append(piece);
        size_t end;
        while ((end = buf.find("\n\n")) != std::string::npos) {
          std::string block = buf.substr(0, end);
          buf.erase(0, end + 2);
          if (block == ": ping") {
            ++out.pings;
            continue;
          }
          Frame f;
          for (const auto& line : base::Split(block, "\n")) {
            if (line.starts_with("id: ")) f.id = std::stoll(line.substr(4));
            if (line.starts_with("event: ")) f.event = line.substr(7);
            if (line.starts_with("data: ")) f.data = base::Parse(line.substr(6)).value;
          }
          out.frames.push_back(f);
        }
        if (stop && stop(out)) cancel();
        return nullptr;
      });
  return out;
}

// Waits (up to a minute unless told) for pred.
template <class F>
bool eventually(F pred, std::chrono::steady_clock::duration within = pelmora::testing::kPatience) {
  return pelmora::testing::Eventually(pred, within);
}

// A raw connection that sends a request and reads the reply's head.
int openStream(int port, const std::string& path) {
  int fd = pelmora::testing::DialLoopback(port);
  if (fd < 0) return -1;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) return -1;
  std::string got;
  char b[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got.find(" 200 ") != std::string::npos ? fd : -1;
}

std::string pngBytes(size_t size) {
  std::string b("\x89PNG\r\n\x1A\n", 8);
  b.resize(size, 'x');
  return b;
}

std::string multipart(const std::string& filename, const std::string& data, const std::string& field = "file") {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: image/jpeg\r\n\r\n" + data + "\r\n--XyZ--\r\n";
}

// A server whose model is the fake chat service (no replay, no sign-in service).
std::map<std::string, std::string> chatEnv(const pelmora::testing::FakeChat& chat) {
  return {{"PELMORA_REPLAY", ""},
          {"DEEPSEEK_API_KEY", "sk"},
          {"DEEPSEEK_BASE_URL", chat.URL()},
          {"PELMORA_API", "http://127.0.0.1:9"}};
}

}  // namespace

TEST(HTTP, RoutesAnswerWithTheirCodesAndBodies) {
  Server s;
  ASSERT_GT(s.port, 0) << s.child->Stderr();

  auto r = s.call("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");

  r = s.call("GET", "/v1/threads");
  EXPECT_EQ(r.body, "{\"threads\":[]}\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(s.call("GET", "/v1/projects").body, "{\"projects\":[]}\n");

  // A new thread without a body; its members in the record's order.
  r = s.call("POST", "/v1/threads", "", {{"Content-Length", "0"}});
  EXPECT_EQ(r.status, 201) << r.body;
  Json th = base::Parse(r.body).value;
  agent::Thread back;
  ASSERT_FALSE(agent::FromJSON(th, back));
  EXPECT_EQ(base::Encode(agent::ToJSON(back)) + "\n", r.body);
  std::string id = th["id"];

  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;  // exact body, or "" to skip
  };
  std::string tp = "/v1/threads/" + id;
  const Case cases[] = {
      {"POST", "/v1/threads", "{\"parent_id\":\"x\"}", 400, errorBody("invalid_request")},
      {"POST", "/v1/threads", "{\"Title\":\"Case\"} trailing text", 201, ""},
      {"POST", "/v1/threads", "{\"project_id\":\"nope\"}", 404, errorBody("not_found")},
      {"POST", "/v1/threads", "[1]", 400, errorBody("invalid_request")},
      {"GET", "/v1/threads/nope", "", 404, errorBody("not_found")},
      {"GET", "/v1/threads/nope/agents", "", 404, errorBody("not_found")},
      {"GET", tp + "/agents", "", 200, "{\"threads\":[]}\n"},
      {"PATCH", tp, "{}", 400, errorBody("invalid_request")},
      {"PATCH", tp, "{\"title\":\"   \"}", 400, errorBody("invalid_request")},
      {"PATCH", tp, "{\"title\":\"Renamed\"}", 204, ""},
      {"PATCH", tp, "{\"project_id\":\"\"}", 204, ""},
      {"PATCH", tp, "{\"project_id\":\"nope\"}", 404, errorBody("not_found")},
      {"PATCH", "/v1/threads/nope", "{\"title\":\"x\"}", 404, errorBody("not_found")},
      {"POST", "/v1/projects", "", 400, errorBody("invalid_request")},
      {"POST", "/v1/projects", "{\"name\":\"W\",\"workspace_id\":\"w\"}", 404, errorBody("not_found")},
      {"POST", "/v1/projects", "{\"name\":\"  \"}", 400, errorBody("invalid_request")},
      {"PATCH", "/v1/projects/nope", "{\"name\":\"x\"}", 404, errorBody("not_found")},
      {"DELETE", "/v1/projects/nope", "", 404, errorBody("not_found")},
      {"POST", tp + "/turns", "{\"text\":\"hi\",\"mode\":\"dance\"}", 400, errorBody("invalid_request")},
      {"POST", tp + "/turns", "", 400, errorBody("invalid_request")},
      {"POST", "/v1/threads/nope/turns", "{\"text\":\"hi\"}", 404, errorBody("not_found")},
      {"POST", "/v1/turns/nope/interrupt", "", 404, errorBody("not_found")},
      {"GET", "/v1/turns/nope/events", "", 404, errorBody("not_found")},
      {"GET", "/v1/attachments/nope", "", 404, errorBody("not_found")},
      {"GET", "/nowhere", "", 404, "404 page not found\n"},
      {"DELETE", "/v1/threads", "", 405, "Method Not Allowed\n"},
      {"GET", "/v1/threads/a/b/c", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto got = s.call(c.method, c.path, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << got.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(got.body, c.reply) << c.method << " " << c.path;
    }
    if (c.status == 204) {
      EXPECT_EQ(got.body, "");
      EXPECT_FALSE(got.headers.Has("Content-Type")) << c.method << " " << c.path;
    }
    if ((c.status == 404 && c.reply[0] != '{') || c.status == 405) {
      EXPECT_EQ(got.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(s.get(tp)["thread"]["title"], "Renamed");

  // Projects: create, rename (clipped to 60), move a thread in, delete keeps the thread.
  Json p = s.json("POST", "/v1/projects", {{"name", "Proj"}}, 201);
  EXPECT_EQ(p["role"], "owner");
  std::string pid = p["id"];
  s.json("PATCH", "/v1/projects/" + pid, {{"name", std::string(70, 'n')}}, 204);
  EXPECT_EQ(s.get("/v1/projects")["projects"][0]["name"], std::string(60, 'n'));
  s.json("PATCH", tp, {{"project_id", pid}, {"title", "Both"}}, 204);
  EXPECT_EQ(s.get(tp)["thread"]["project_id"], pid);
  EXPECT_EQ(s.call("DELETE", "/v1/projects/" + pid).status, 204);
  EXPECT_FALSE(s.get(tp)["thread"].contains("project_id"));

  // A percent-encoded id reaches the handler decoded.
  std::string enc;
  for (char c : id) enc += c == '-' ? std::string("%2D") : std::string(1, c);
  EXPECT_EQ(s.get("/v1/threads/" + enc)["thread"]["id"], id);

  EXPECT_EQ(s.call("DELETE", tp).status, 204);
  EXPECT_EQ(s.call("GET", tp).status, 404);
  EXPECT_EQ(s.call("DELETE", tp).status, 404);

  // A terminate signal ends HTTP mode normally.
  s.child->Signal(SIGTERM);
  EXPECT_EQ(s.child->Wait(), 0) << s.child->Stderr();
}

TEST(HTTP, BodyLimitsAndALongCJKTurn) {
  Server s;
  ASSERT_GT(s.port, 0);
  // 65,536 bytes are read; one more is refused (never 413).
  for (size_t size : {size_t(65536), size_t(65537)}) {
    std::string body = "{\"name\":\"p\"}";
    body.resize(size, ' ');
    auto r = s.call("POST", "/v1/projects", body);
    EXPECT_EQ(r.status, size == 65536 ? 201 : 400) << size;
  }
  // 32,000 Han characters as \u escapes (192,000 bytes): the engine's limit, not the body's, decides.
  std::string th = s.json("POST", "/v1/threads", Json::object(), 201)["id"];
  auto turnBody = [](size_t runes) {
    std::string t = "{\"text\":\"";
    for (size_t i = 0; i < runes; ++i) t += "\\u6c49";
    return t + "\"}";
  };
  auto over = s.call("POST", "/v1/threads/" + th + "/turns", turnBody(32001));
  EXPECT_EQ(over.status, 400) << over.body;
  auto ok = s.call("POST", "/v1/threads/" + th + "/turns", turnBody(32000));
  EXPECT_EQ(ok.status, 201) << ok.body;
  Json turn = base::Parse(ok.body).value;
  EXPECT_EQ(turn["status"], "running");
  EXPECT_EQ(turn["thread_id"], th);
  // A second turn while the first runs.
  EXPECT_EQ(s.call("POST", "/v1/threads/" + th + "/turns", "{\"text\":\"again\"}").body, errorBody("thread_busy"));
  EXPECT_EQ(s.call("POST", "/v1/turns/" + std::string(turn["id"]) + "/interrupt").status, 204);
}

TEST(HTTP, OriginsHostsAndPreflights) {
  Server s({}, {"--origins", "http://localhost:1420,http://a.test, http://b.test"});
  ASSERT_GT(s.port, 0);
  const char* allowed = "http://localhost:1420";
  auto pre = s.call("OPTIONS", "/v1/threads", "", {{"Origin", allowed}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), allowed);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "Authorization, Content-Type, X-Client");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(pre.headers.Get("Vary"), "Origin");
  EXPECT_FALSE(pre.headers.Has("Content-Type"));
  EXPECT_EQ(pre.body, "");

  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool cors;
  };
  const Case cases[] = {
      {"OPTIONS", {{"Origin", "http://evil.test"}}, 204, false},
      {"OPTIONS", {}, 204, false},
      {"OPTIONS", {{"Origin", "http://evil.test"}, {"Host", "evil.test"}}, 204, false},
      {"GET", {{"Origin", allowed}}, 200, true},
      {"GET", {{"Origin", "http://a.test"}}, 200, true},
      {"GET", {{"Origin", "http://b.test"}}, 403, false},  // listed with a leading blank
      {"GET", {{"Origin", "http://evil.test"}}, 403, false},
      {"GET", {{"Origin", "http://LOCALHOST:1420"}}, 403, false},
      {"GET", {{"Origin", "http://localhost:1420/"}}, 403, false},
      {"GET", {{"Origin", "null"}}, 403, false},
      {"GET", {{"Host", "evil.test"}}, 403, false},
      {"GET", {{"Host", "evil.test:" + std::to_string(s.port)}}, 403, false},
      {"GET", {{"Host", "localhost:1"}}, 200, false},
      {"GET", {{"Host", "127.9.9.9"}}, 200, false},
      {"GET", {{"Host", "[::1]:80"}}, 200, false},
      {"GET", {}, 200, false},
  };
  for (const auto& c : cases) {
    auto r = s.call(c.method, "/v1/threads", "", c.headers);
    std::string what = c.method + " " + (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.headers.Has("Access-Control-Allow-Origin"), c.cors) << what;
    if (c.status == 403) {
      EXPECT_EQ(r.body, errorBody("forbidden")) << what;
    }
  }
}

TEST(HTTP, NonLoopbackListenerNeedsAToken) {
  {
    Child c(kVusk, {"app-server", "--listen", "0.0.0.0:0"},
            {{"PELMORA_REPLAY", "1"}, {"PELMORA_HTTP_TOKEN", ""}, {"XDG_CONFIG_HOME", "/tmp/vusk-test-config"}});
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_NE(c.Stderr().find("PELMORA_HTTP_TOKEN"), std::string::npos) << c.Stderr();
  }
  {
    Child c(kVusk, {"app-server", "--listen", "127.0.0.1:99999"},
            {{"PELMORA_REPLAY", "1"}, {"XDG_CONFIG_HOME", "/tmp/vusk-test-config"}});
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_NE(c.Stderr().find("level=ERROR msg=vusk"), std::string::npos) << c.Stderr();
  }
  const std::string token = "s3cret-token-value";
  Server s({{"PELMORA_HTTP_TOKEN", token}}, {}, "0.0.0.0:0");
  ASSERT_GT(s.port, 0) << s.child->Stderr();
  struct Case {
    std::string path, auth;
    int status;
  };
  const Case cases[] = {
      {"/v1/threads", "", 401},
      {"/v1/threads", "Bearer wrong", 401},
      {"/v1/threads", "Bearer " + token + "x", 401},
      {"/v1/threads", "Bearer " + token.substr(1), 401},
      {"/v1/threads", "Basic " + token, 401},
      {"/v1/threads", "Bearer " + token, 200},
      {"/healthz", "", 200},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h = {{"Host", "example.test"}};
    if (!c.auth.empty()) h.emplace_back("Authorization", c.auth);
    auto r = s.call("GET", c.path, "", h);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.auth;
    if (c.status == 401) {
      EXPECT_EQ(r.body, errorBody("unauthorized"));
    }
  }
  EXPECT_EQ(s.call("OPTIONS", "/v1/threads").status, 204);
  EXPECT_EQ(s.child->Stderr().find(token), std::string::npos);
}

TEST(HTTP, EventStreamOfAFinishedTurn) {
  Server s;
  ASSERT_GT(s.port, 0);
  std::string th = s.json("POST", "/v1/threads", Json::object(), 201)["id"];
  std::string turn = s.json("POST", "/v1/threads/" + th + "/turns", {{"text", "hello"}}, 201)["id"];
  ASSERT_TRUE(eventually([&] { return !s.get("/v1/threads/" + th)["thread"].value("running", false); }));
  int64_t last = s.get("/v1/threads/" + th)["turns"][0]["last_seq"];
  ASSERT_GT(last, 3);

  StreamRead all = readStream(s, "/v1/turns/" + turn + "/events?since=0");
  EXPECT_EQ(all.status, 200);
  ASSERT_EQ(all.frames.size(), static_cast<size_t>(last));
  for (size_t i = 0; i < all.frames.size(); ++i) {
    EXPECT_EQ(all.frames[i].id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(all.frames[i].data["seq"], all.frames[i].id);
    EXPECT_EQ(all.frames[i].event, all.frames[i].data["type"]);
  }
  EXPECT_EQ(all.frames.back().event, "turn.completed");
  // The first frame's exact form.
  EXPECT_EQ(all.raw.substr(0, all.raw.find("\n\n") + 2),
            "id: 1\nevent: turn.started\ndata: " + base::Encode(all.frames[0].data) + "\n\n");

  struct Case {
    std::string query, last_id;
    size_t first;  // seq of the first frame sent
  };
  const Case cases[] = {
      {"?since=3", "", 4},           {"?since=abc", "", 1},
      {"?since=3", "5", 6},          {"?since=3", "x", 1},  // Last-Event-ID beats since, also when not a number
      {"", std::to_string(last), 0}, {"?since=-4", "", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.last_id.empty()) h.emplace_back("Last-Event-ID", c.last_id);
    StreamRead got = readStream(s, "/v1/turns/" + turn + "/events" + c.query, h);
    EXPECT_EQ(got.status, 200);
    if (c.first == 0) {
      EXPECT_TRUE(got.frames.empty()) << c.query;
      continue;
    }
    ASSERT_FALSE(got.frames.empty()) << c.query << " " << c.last_id;
    EXPECT_EQ(got.frames.front().id, static_cast<int64_t>(c.first)) << c.query << " " << c.last_id;
    EXPECT_EQ(got.frames.back().id, last);
  }
}

// A turn held open by the fake chat service: streams opened mid-turn, pings,
// a reconnect from the last seen id, and the end of the stream when the
// thread is deleted.
TEST(HTTP, EventStreamOfARunningTurn) {
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  chat.Push(pelmora::testing::ChatScript()
                .Reasoning("thinking")
                .Text("one ")
                .Text("two ")
                .Stall()
                .Text("three ")
                .Text("four"));
  chat.Push(pelmora::testing::ChatScript().Text("second turn").Stall());
  auto env = chatEnv(chat);
  env["PELMORA_TEST_PING_MS"] = "200";
  Server s(env);
  ASSERT_GT(s.port, 0) << s.child->Stderr();
  std::string th = s.json("POST", "/v1/threads", Json::object(), 201)["id"];
  std::string turn = s.json("POST", "/v1/threads/" + th + "/turns", {{"text", "count"}}, 201)["id"];
  std::string path = "/v1/turns/" + turn + "/events";

  // Stalled: the stream sends what is logged, then pings.
  StreamRead first = readStream(s, path, {}, [](const StreamRead& r) {
    return r.pings >= 2 && !r.frames.empty() && r.frames.back().event == "item.delta" &&
           r.frames.back().data["delta"] == "two ";
  });
  ASSERT_FALSE(first.frames.empty());
  EXPECT_GE(first.pings, 2);
  // Reconnect from a seen id in the middle; then the turn goes on live.
  int64_t seen = first.frames[first.frames.size() / 2].id;
  std::vector<Frame> second;
  std::thread reader([&] { second = readStream(s, path, {{"Last-Event-ID", std::to_string(seen)}}).frames; });
  std::this_thread::sleep_for(300ms);
  chat.Release();
  reader.join();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front().id, seen + 1);
  for (size_t i = 1; i < second.size(); ++i) EXPECT_EQ(second[i].id, second[i - 1].id + 1) << "gap or duplicate";
  EXPECT_EQ(second.back().event, "turn.completed");
  EXPECT_GT(second.back().id, first.frames.back().id);

  // A deleted thread ends its open stream.
  ASSERT_TRUE(eventually([&] { return !s.get("/v1/threads/" + th)["thread"].value("running", false); }));
  std::string turn2 = s.json("POST", "/v1/threads/" + th + "/turns", {{"text", "more"}}, 201)["id"];
  std::thread deleter([&] {
    std::this_thread::sleep_for(500ms);
    s.call("DELETE", "/v1/threads/" + th);
  });
  StreamRead gone = readStream(s, "/v1/turns/" + turn2 + "/events");
  deleter.join();
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(s.call("GET", "/v1/turns/" + turn2 + "/events").status, 404);
}

// Followers of clients that went away release their threads and memory.
TEST(HTTP, DroppedStreamsReleaseTheirFollowers) {
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  chat.Push(pelmora::testing::ChatScript().Text("held").Stall());
  Server s(chatEnv(chat));
  ASSERT_GT(s.port, 0);
  std::string th = s.json("POST", "/v1/threads", Json::object(), 201)["id"];
  std::string turn = s.json("POST", "/v1/threads/" + th + "/turns", {{"text", "hold"}}, 201)["id"];
  pid_t pid = s.child->pid();
  std::vector<long> threads, rss;
  for (int round = 0; round < 4; ++round) {
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
      int fd = openStream(s.port, "/v1/turns/" + turn + "/events");
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    for (int fd : fds) ::close(fd);
    // Let the server notice the closed connections: the count settles.
    eventually([&] {
      long before = ProcStatus(pid, "Threads");
      std::this_thread::sleep_for(200ms);
      return ProcStatus(pid, "Threads") == before;
    });
    threads.push_back(ProcStatus(pid, "Threads"));
    rss.push_back(ProcStatus(pid, "VmRSS"));
  }
  // No growth after the first round (which starts the pools). A pool may add
  // a worker or two under load; a follower that kept a thread would add 100.
  EXPECT_LE(threads[3], threads[1] + 4) << threads[0] << " " << threads[1] << " " << threads[2] << " " << threads[3];
#ifndef __SANITIZE_THREAD__  // the sanitizer's own shadow memory grows with every thread it saw
  EXPECT_LE(rss[3], rss[1] + 2048) << rss[1] << " kB then " << rss[3] << " kB";
#endif
  chat.Release();
}

TEST(HTTP, UploadsAndDownloads) {
  Server s;
  ASSERT_GT(s.port, 0);
  auto upload = [&](const std::string& body, const std::string& type = "multipart/form-data; boundary=XyZ") {
    return s.call("POST", "/v1/attachments", body, {{"Content-Type", type}});
  };
  struct Case {
    std::string name, body, type;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"a PNG under a JPEG name", multipart("photo.jpg", pngBytes(100)), "", 201, ""},
      {"exactly 10 MiB", multipart("big.png", pngBytes(10u << 20)), "", 201, ""},
      {"one byte more", multipart("big.png", pngBytes((10u << 20) + 1)), "", 413, errorBody("file_too_large")},
      {"a body over 11 MiB", multipart("huge.png", pngBytes((11u << 20) + 10)), "", 413, errorBody("file_too_large")},
      {"text under a PNG name", multipart("a.png", "just text"), "", 415, errorBody("unsupported_file")},
      {"GIF", multipart("g", "GIF89a......"), "", 201, ""},
      {"WebP", multipart("w", std::string("RIFF\x10\0\0\0WEBPVP8 ....", 20)), "", 201, ""},
      {"JPEG", multipart("j", "\xFF\xD8\xFF\xE0...."), "", 201, ""},
      {"another field", multipart("a.png", pngBytes(10), "other"), "", 400, errorBody("invalid_request")},
      {"not multipart", pngBytes(10), "image/png", 400, errorBody("invalid_request")},
      {"no boundary", multipart("a.png", pngBytes(10)), "multipart/form-data", 400, errorBody("invalid_request")},
      {"cut short", multipart("a.png", pngBytes(10)).substr(0, 80), "", 400, errorBody("invalid_request")},
  };
  std::string pngID;
  for (const auto& c : cases) {
    auto r = c.type.empty() ? upload(c.body) : upload(c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.name;
    }
    if (c.status == 201 && pngID.empty()) {
      Json att = base::Parse(r.body).value;
      EXPECT_EQ(att["mime"], "image/png");
      EXPECT_EQ(att["size"], 100);
      pngID = att["id"];
      EXPECT_EQ(att["url"], "/v1/attachments/" + pngID);
    }
  }
  auto d = s.call("GET", "/v1/attachments/" + pngID);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, pngBytes(100));
  EXPECT_EQ(d.headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(d.headers.Get("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(d.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(d.headers.Get("Content-Security-Policy"), "default-src 'none'");
  // The uploaded image goes into a turn.
  std::string th = s.json("POST", "/v1/threads", Json::object(), 201)["id"];
  s.json("POST", "/v1/threads/" + th + "/turns", {{"text", "look"}, {"images", {pngID}}}, 201);
}

TEST(HTTP, MemoryRoutes) {
  Server s;
  ASSERT_GT(s.port, 0);
  EXPECT_EQ(s.call("GET", "/v1/memory/files").body, "{\"files\":[]}\n");
  Json set = s.json("GET", "/v1/memory/settings", nullptr, 200);
  EXPECT_EQ(base::Encode(set), "{\"inject\":true,\"auto\":true}");

  Json f = s.json("PUT", "/v1/memory/files", {{"path", "notes.md"}, {"content", "one\n"}}, 200);
  EXPECT_EQ(f["path"], "notes.md");
  EXPECT_EQ(f["updated_by"], "user");
  s.json("PUT", "/v1/memory/files", {{"path", "notes.md"}, {"content", "two\n"}}, 200);
  Json hist = s.get("/v1/memory/history?path=notes.md");
  ASSERT_EQ(hist["revisions"].size(), 2u);
  EXPECT_EQ(hist["revisions"][0]["op"], "update");
  EXPECT_EQ(s.call("GET", "/v1/memory/history?path=never.md").body, "{\"revisions\":[]}\n");

  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"GET", "/v1/memory/files?scope=team&workspace_id=w", "", 404, errorBody("not_found")},
      {"GET", "/v1/memory/files?scope=team", "", 400, errorBody("invalid_request")},
      {"GET", "/v1/memory/files?scope=project", "", 400, errorBody("invalid_request")},
      {"PUT", "/v1/memory/files", "{\"path\":\"a.md\",\"content\":\"x\",\"inject\":true}", 400,
       errorBody("invalid_request")},
      {"PUT", "/v1/memory/files", "{\"path\":\"../a.md\",\"content\":\"x\"}", 400, errorBody("invalid_request")},
      {"DELETE", "/v1/memory/files?path=missing.md", "", 404, errorBody("not_found")},
      {"POST", "/v1/memory/revert", "{\"path\":\"other.md\",\"revision_id\":\"1\"}", 404, errorBody("not_found")},
      {"POST", "/v1/memory/files/rename", "{\"path\":\"notes.md\",\"new_path\":\"moved.md\"}", 204, ""},
      {"POST", "/v1/memory/revert", "{\"path\":\"moved.md\",\"revision_id\":\"nope\"}", 404, errorBody("not_found")},
      {"DELETE", "/v1/memory/files?path=moved.md", "", 204, ""},
      {"PUT", "/v1/memory/settings", "{}", 200, "{\"inject\":false,\"auto\":false}\n"},
      {"PUT", "/v1/memory/settings", "{\"inject\":true,\"auto\":false}", 200, "{\"inject\":true,\"auto\":false}\n"},
      {"PUT", "/v1/memory/settings", "{\"inject\":\"yes\"}", 400, errorBody("invalid_request")},
      {"GET", "/v1/memory/settings", "", 200, "{\"inject\":true,\"auto\":false}\n"},
  };
  for (const auto& c : cases) {
    auto r = s.call(c.method, c.path, c.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path;
    }
    if (c.status == 204) {
      EXPECT_FALSE(r.headers.Has("Content-Type"));
    }
  }
  EXPECT_EQ(s.call("GET", "/v1/memory/files").body, "{\"files\":[]}\n");
}

// SIGTERM ends HTTP mode: running turns, automatic memory, a foreground
// command and 100 open event streams all end within the grace period.
TEST(HTTP, TerminateSignalEndsEverythingWithinTheGracePeriod) {
  pelmora::testing::FakeChat chat;
  using pelmora::testing::ChatScript;
  chat.Push(ChatScript().Text("Noted.").When("remember this"));
  chat.PushCompletion(ChatScript::Hang());  // the automatic memory call waits for ever
  chat.Push(ChatScript().Text("thinking").Stall().When("stall here"));
  chat.Push(ChatScript().Call(0, "call_1", "shell", {{"command", "echo $$ > fg.pid; exec sleep 300"}}).When("run it"));
  Server s(chatEnv(chat));
  ASSERT_GT(s.port, 0) << s.child->Stderr();
  auto turnIn = [&](const std::string& text) {
    std::string th = s.json("POST", "/v1/threads", {{"title", "titled"}}, 201)["id"];
    return std::string(s.json("POST", "/v1/threads/" + th + "/turns", {{"text", text}}, 201)["id"]);
  };
  std::string done = turnIn("remember this");
  ASSERT_TRUE(chat.WaitRequests(2, 10s));  // its answer, then the automatic memory call
  std::string stalled = turnIn("stall here");
  std::string command = turnIn("run it");
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = openStream(s.port, "/v1/turns/" + (i % 2 ? stalled : command) + "/events");
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  fs::path pidFile = s.dir.root / "Pelmora" / "fg.pid";
  pid_t pid = 0;
  ASSERT_TRUE(eventually([&] {
    std::string t = pelmora::testing::Slurp(pidFile);
    if (t.empty() || t.back() != '\n') return false;
    pid = std::stoi(t);
    return true;
  }));

  auto t0 = std::chrono::steady_clock::now();
  s.child->Signal(SIGTERM);
  int code = s.child->Wait(10s);
  auto took = std::chrono::steady_clock::now() - t0;
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, 5s);
  std::string err = s.child->Stderr();
  EXPECT_EQ(err.find("shutdown"), std::string::npos) << err;  // no task named as left running
  auto alive = [&] {                                          // a zombie counts as ended
    if (::kill(pid, 0) != 0) return false;
    std::string stat = pelmora::testing::Slurp("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
  };
  EXPECT_TRUE(eventually([&] { return !alive(); }));
  if (alive()) ::kill(pid, SIGKILL);
}

// SIGTERM ends HTTP mode at once while sandbox requests wait for a service
// that never answers (a listing, and a terminal waiting for the service's
// handshake): no grace period is spent on them, and the service sees both
// connections close.
TEST(HTTP, TerminateSignalEndsStalledSandboxRequestsAtOnce) {
  pelmora::testing::SilentServer silent;
  Server s({{"SANDBOX_URL", silent.URL()}, {"SANDBOX_TOKEN", "t"}, {"PELMORA_SECRET", "k"}});
  ASSERT_GT(s.port, 0) << s.child->Stderr();
  std::string id = s.json("POST", "/v1/threads", Json::object(), 201)["id"];
  std::string url = s.json("POST", "/v1/threads/" + id + "/terminal", Json::object(), 200)["url"];
  auto send = [&](const std::string& req) {
    int fd = pelmora::testing::DialLoopback(s.port);
    EXPECT_GE(fd, 0);
    EXPECT_GT(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), 0);
    return fd;
  };
  int ls = send("GET /v1/threads/" + id + "/fs/ls?path= HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(silent.WaitAccepted(1, 10s));
  int term = send("GET " + url +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  ASSERT_TRUE(silent.WaitAccepted(2, 10s));
  auto t0 = std::chrono::steady_clock::now();
  s.child->Signal(SIGTERM);
  int code = s.child->Wait(20s);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(code, 0) << s.child->Stderr();
  EXPECT_LT(took, 2s);
  std::printf("exit after SIGTERM with stalled sandbox requests: %.2f s\n",
              std::chrono::duration<double>(took).count());
  EXPECT_TRUE(silent.WaitClosed(2, 5s));
  ::close(ls);
  ::close(term);
}

// The sandbox routes exist only with a remote sandbox (replay mode keeps its tools).
TEST(HTTP, SandboxRoutesOnlyWithARemoteSandbox) {
  pelmora::testing::FakeSandbox fake;
  for (bool remote : {false, true}) {
    std::map<std::string, std::string> env;
    if (remote) env = {{"SANDBOX_URL", fake.URL()}, {"SANDBOX_TOKEN", fake.Token()}, {"PELMORA_SECRET", "k"}};
    Server s(env);
    ASSERT_GT(s.port, 0) << s.child->Stderr();
    EXPECT_EQ(s.call("GET", "/healthz").body, "ok");
    std::string id = s.json("POST", "/v1/threads", Json::object(), 201)["id"];
    std::string tp = "/v1/threads/" + id;
    auto put = s.call("PUT", tp + "/fs/file?path=a.txt", "hi\n");
    auto diff = s.call("GET", tp + "/git/diff?mode=staged");
    auto missing = s.call("GET", "/v1/threads/no-such/fs/ls?path=");
    if (!remote) {
      EXPECT_EQ(put.status, 404);
      EXPECT_EQ(diff.status, 404);
      continue;
    }
    EXPECT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(s.call("GET", tp + "/fs/file?path=a.txt").body, "hi\n");
    EXPECT_EQ(diff.body, "{\"repo\":false,\"checkpoint\":true,\"commits\":[],\"files\":[]}\n");
    EXPECT_EQ(missing.body, errorBody("not_found"));
    EXPECT_EQ(s.json("POST", tp + "/terminal", Json::object(), 200)["url"].get<std::string>().substr(0, 13),
              "/v1/terminal/");
  }
}

// ---- hostile and heavy clients ----

namespace {

// A connection to 127.0.0.1:port; rcvbuf > 0 shrinks its receive buffer first.
int dial(int port, int rcvbuf = 0) { return pelmora::testing::DialLoopback(port, {.rcvbuf = rcvbuf}); }

void sendRaw(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// What arrives on fd until the peer closes or nothing comes for quiet.
std::string readUntilClosed(int fd, std::chrono::milliseconds quiet = 10s, bool* closed = nullptr) {
  std::string got;
  char b[65536];
  if (closed) *closed = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return got;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return got;
    }
    got.append(b, static_cast<size_t>(n));
  }
}

// Sends bytes on a fresh connection; the reply up to the connection's end.
std::string roundTrip(int port, std::string_view bytes) {
  int fd = dial(port);
  if (fd < 0) return "";
  sendRaw(fd, bytes);
  std::string got = readUntilClosed(fd);
  ::close(fd);
  return got;
}

int statusOf(const std::string& reply) {
  return reply.starts_with("HTTP/1.") && reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

bool healthy(int port) {
  return roundTrip(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n").find("\r\n\r\nok") !=
         std::string::npos;
}

// User and system CPU time of a process, in clock ticks.
long cpuTicks(pid_t pid) {
  std::string st = pelmora::testing::Slurp("/proc/" + std::to_string(pid) + "/stat");
  auto f = base::Split(st.substr(st.rfind(')') + 2), " ");
  return std::stol(f[11]) + std::stol(f[12]);  // utime, stime (fields 14 and 15)
}

const std::string kHost = "Host: 127.0.0.1\r\n";

}  // namespace

// Heads with a field of 64 KiB or more, in every place one can sit, are
// refused and the server goes on: with a token too, before the token check.
TEST(HTTP, OversizedHeadsAreRefusedAndServingGoesOn) {
  std::string cookies;
  for (int i = 0; i < 20; ++i) cookies += (i ? "; c" : "c") + std::to_string(i) + "=" + std::string(4000, 'v');
  struct Case {
    std::string name, request;
  };
  const Case cases[] = {
      {"long value", "GET /healthz HTTP/1.1\r\n" + kHost + "X-Long: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"long name", "GET /healthz HTTP/1.1\r\n" + kHost + std::string(70000, 'X') + ": a\r\n\r\n"},
      {"bearer",
       "GET /v1/threads HTTP/1.1\r\n" + kHost + "Authorization: Bearer " + std::string(70000, 't') + "\r\n\r\n"},
      {"cookies", "GET /v1/threads HTTP/1.1\r\n" + kHost + "Cookie: " + cookies + "\r\n\r\n"},
      {"trailer", "POST /v1/threads HTTP/1.1\r\n" + kHost +
                      "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Trailer: " + std::string(70000, 't') +
                      "\r\n\r\n"},
  };
  Server s;
  Server tokened({{"PELMORA_HTTP_TOKEN", "sesame"}}, {}, "0.0.0.0:0");
  ASSERT_GT(s.port, 0);
  ASSERT_GT(tokened.port, 0) << tokened.child->Stderr();
  for (Server* srv : {&s, &tokened}) {
    for (const auto& c : cases) {
      std::string reply = roundTrip(srv->port, c.request);
      int status = statusOf(reply);
      // Without its token a body is not read at all: the trailer is never reached.
      bool refusedFirst = srv == &tokened && c.name == "trailer" && status == 401;
      EXPECT_TRUE(status == 431 || status == 400 || refusedFirst) << c.name << ": " << reply.substr(0, 80);
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << c.name;
      ASSERT_TRUE(healthy(srv->port)) << c.name << " ended the server: " << srv->child->Stderr();
    }
  }
}

// Requests the parser refuses get 400 before the close; HEAD answers a GET
// route's head; replies carry Date; a POST without body framing has no body.
TEST(HTTP, MalformedRequestsHeadAndFraming) {
  Server s;
  ASSERT_GT(s.port, 0);
  const std::string malformed[] = {
      "GET /healthz HTTP/1.1\n" + std::string("Host: 127.0.0.1\n\n"),
      "POST /v1/threads HTTP/1.1\r\n" + kHost +
          "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
      "GET /healthz HTTP/1.1\r\n" + kHost + std::string("X-Nul: a\0b\r\n\r\n", 12),
  };
  for (const auto& m : malformed) {
    std::string reply = roundTrip(s.port, m);
    EXPECT_EQ(statusOf(reply), 400) << m.substr(0, 30) << " -> " << reply;
  }
  ASSERT_TRUE(healthy(s.port));

  // No framing at all: an empty body, so a new thread with defaults.
  std::string made = roundTrip(s.port, "POST /v1/threads HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n");
  EXPECT_EQ(statusOf(made), 201) << made;

  std::string get = roundTrip(s.port, "GET /v1/threads HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n");
  std::string head = roundTrip(s.port, "HEAD /v1/threads HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n");
  EXPECT_EQ(statusOf(head), 200) << head;
  size_t end = head.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(head.size(), end + 4) << "HEAD got a body";
  size_t getBody = get.size() - get.find("\r\n\r\n") - 4;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(getBody) + "\r\n"), std::string::npos) << head;
  for (const auto& reply :
       {get, head, roundTrip(s.port, "GET /nowhere HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n")})
    EXPECT_TRUE(std::regex_search(
        reply, std::regex("\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n")))
        << reply;
}

// An HTTP/1.0 client takes the event stream unframed, ended by the close.
TEST(HTTP, EventStreamToAnHTTP10Client) {
  Server s;
  ASSERT_GT(s.port, 0);
  std::string th = s.json("POST", "/v1/threads", Json::object(), 201)["id"];
  std::string turn = s.json("POST", "/v1/threads/" + th + "/turns", {{"text", "hello"}}, 201)["id"];
  ASSERT_TRUE(eventually([&] { return !s.get("/v1/threads/" + th)["thread"].value("running", false); }));
  int64_t last = s.get("/v1/threads/" + th)["turns"][0]["last_seq"];
  std::string reply = roundTrip(s.port, "GET /v1/turns/" + turn + "/events HTTP/1.0\r\n" + kHost + "\r\n");
  size_t end = reply.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << reply;
  std::string headText = reply.substr(0, end + 2), body = reply.substr(end + 4);
  EXPECT_EQ(statusOf(reply), 200);
  EXPECT_EQ(headText.find("Transfer-Encoding"), std::string::npos) << headText;
  EXPECT_EQ(body.rfind("id: 1\nevent: turn.started\ndata: ", 0), 0u) << body.substr(0, 60);
  int frames = 0;
  for (size_t at = 0; (at = body.find("\n\n", at)) != std::string::npos; at += 2) ++frames;
  EXPECT_EQ(frames, last);
  EXPECT_EQ(body.substr(body.size() - 2), "\n\n");
}

// Bodies: the head is checked and routed before any body is read, a declared
// length over the route's limit is refused at once, a chunked body is cut at
// the limit, a silent body is dropped, and unfinished bodies share one budget.
TEST(HTTP, BodiesAreCheckedBeforeTheyAreRead) {
  Server s(std::map<std::string, std::string>{{"PELMORA_TEST_BODY_IDLE_MS", "500"}});
  ASSERT_GT(s.port, 0);
  pid_t pid = s.child->pid();
  std::string th = s.json("POST", "/v1/threads", Json::object(), 201)["id"];

  // Answered from the head alone, while the body is still unsent.
  struct Case {
    std::string name, head;
    int status;
  };
  const Case cases[] = {
      {"foreign host", "POST /v1/attachments HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 10485760\r\n\r\n", 403},
      {"foreign origin",
       "POST /v1/attachments HTTP/1.1\r\n" + kHost + "Origin: http://evil.example\r\nContent-Length: 10485760\r\n\r\n",
       403},
      {"json body over 64 KiB", "POST /v1/projects HTTP/1.1\r\n" + kHost + "Content-Length: 65537\r\n\r\n", 400},
      {"turn over 1 MiB", "POST /v1/threads/" + th + "/turns HTTP/1.1\r\n" + kHost + "Content-Length: 1048577\r\n\r\n",
       400},
      {"upload over 11 MiB", "POST /v1/attachments HTTP/1.1\r\n" + kHost + "Content-Length: 11534337\r\n\r\n", 413},
      {"no route", "POST /nowhere HTTP/1.1\r\n" + kHost + "Content-Length: 10485760\r\n\r\n", 404},
  };
  for (const auto& c : cases) {
    int fd = dial(s.port);
    sendRaw(fd, c.head + std::string(1000, 'x'));
    std::string reply = readUntilClosed(fd, 5s);
    EXPECT_EQ(statusOf(reply), c.status) << c.name << ": " << reply.substr(0, 80);
    ::close(fd);
  }
  {
    // In token mode a request without the token gets no body read either.
    Server tokened({{"PELMORA_HTTP_TOKEN", "sesame"}}, {}, "0.0.0.0:0");
    ASSERT_GT(tokened.port, 0);
    int fd = dial(tokened.port);
    sendRaw(fd,
            "POST /v1/attachments HTTP/1.1\r\n" + kHost + "Content-Length: 10485760\r\n\r\n" + std::string(1000, 'x'));
    std::string reply = readUntilClosed(fd, 5s);
    EXPECT_EQ(statusOf(reply), 401) << reply.substr(0, 80);
    ::close(fd);
  }
  {
    // A chunked body is cut at the route's limit.
    int fd = dial(s.port);
    sendRaw(fd, "POST /v1/projects HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 20; ++i) sendRaw(fd, "1000\r\n" + std::string(4096, ' ') + "\r\n");
    std::string reply = readUntilClosed(fd, 5s);
    EXPECT_EQ(statusOf(reply), 400) << reply.substr(0, 80);
    ::close(fd);
  }
  {
    // A body that stops sending is dropped after the idle limit.
    int fd = dial(s.port);
    sendRaw(fd, "POST /v1/projects HTTP/1.1\r\n" + kHost + "Content-Length: 100\r\n\r\n{\"name\":");
    bool closed = false;
    auto t0 = std::chrono::steady_clock::now();
    readUntilClosed(fd, 20s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    ::close(fd);
  }

  // 40 unfinished uploads of 10 MiB each with 4 MiB sent: the server holds
  // far less than their 160 MiB, and refuses those over its budget.
  long before = ProcStatus(pid, "VmRSS");
  std::vector<int> fds;
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 40; ++i) {
    int fd = dial(s.port);
    ASSERT_GE(fd, 0);
    sendRaw(fd, "POST /v1/attachments HTTP/1.1\r\n" + kHost + "Content-Type: multipart/form-data; boundary=XyZ\r\n" +
                    "Content-Length: 10485760\r\n\r\n");
    fds.push_back(fd);
  }
  int refused = 0;
  for (int round = 0; round < 4; ++round)
    for (int fd : fds) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) > 0) ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  std::this_thread::sleep_for(300ms);
  long with = ProcStatus(pid, "VmRSS");
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      char b[64];
      ssize_t n = ::recv(fd, b, sizeof b, MSG_DONTWAIT);
      if (n > 12 && std::string(b, 12) == "HTTP/1.1 503") ++refused;
    }
    ::close(fd);
  }
  EXPECT_LT(with - before, 100 * 1024) << before << " kB before, " << with << " kB with the bodies";
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(healthy(s.port));
}

// Followers that stop reading cost a bounded amount, and a reading follower
// of the same turn gets everything meanwhile.
TEST(HTTP, StalledFollowersCostBoundedMemory) {
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  pelmora::testing::ChatScript script;
  for (int i = 0; i < 12; ++i) script.Text(std::string(1 << 20, static_cast<char>('a' + i % 26)));
  chat.Push(script);
  Server s(chatEnv(chat));
  ASSERT_GT(s.port, 0);
  std::string th = s.json("POST", "/v1/threads", Json::object(), 201)["id"];
  std::string turn = s.json("POST", "/v1/threads/" + th + "/turns", {{"text", "big"}}, 201)["id"];
  ASSERT_TRUE(eventually([&] { return !s.get("/v1/threads/" + th)["thread"].value("running", false); }));
  pid_t pid = s.child->pid();
  std::this_thread::sleep_for(500ms);
  long before = ProcStatus(pid, "VmRSS");

  std::string req = "GET /v1/turns/" + turn + "/events HTTP/1.1\r\n" + kHost + "\r\n";
  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) {
    int fd = dial(s.port, 4096);
    ASSERT_GE(fd, 0);
    sendRaw(fd, req);
    stalled.push_back(fd);
  }
  // A follower that reads, beside them.
  int reader = dial(s.port);
  sendRaw(reader, req);
  bool closed = false;
  std::string all = readUntilClosed(reader, 60s, &closed);
  ::close(reader);
  EXPECT_TRUE(closed);
  EXPECT_NE(all.find("event: turn.completed"), std::string::npos);
  size_t deltas = 0;
  for (size_t at = 0; (at = all.find("event: item.delta", at)) != std::string::npos; ++at) ++deltas;
  EXPECT_EQ(deltas, 12u);
  // Written in pieces as the socket took them, every chunk arrives whole in its framing.
  size_t head = all.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  std::string body;
  bool ended = false;
  for (size_t at = head + 4; at < all.size() && !ended;) {
    size_t eol = all.find("\r\n", at);
    ASSERT_NE(eol, std::string::npos) << "chunk size line at " << at;
    size_t n = std::stoul(all.substr(at, eol - at), nullptr, 16);
    ASSERT_LE(eol + 2 + n + 2, all.size());
    ASSERT_EQ(all.substr(eol + 2 + n, 2), "\r\n") << "chunk at " << at;
    body.append(all, eol + 2, n);
    ended = n == 0;
    at = eol + 2 + n + 2;
  }
  EXPECT_TRUE(ended);
  for (int i = 0; i < 12; ++i)
    EXPECT_NE(body.find("\"delta\":\"" + std::string(1 << 20, static_cast<char>('a' + i % 26)) + "\""),
              std::string::npos)
        << i;

  long peak = before;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(200ms);
    peak = std::max(peak, ProcStatus(pid, "VmRSS"));
  }
  for (int fd : stalled) ::close(fd);
  // 20 x 12 MiB queued would be 240 MiB; a bounded follower holds a frame or so.
  EXPECT_LT(peak - before, 80 * 1024) << before << " kB before, peak " << peak << " kB";
  EXPECT_TRUE(healthy(s.port));
}

// Out of descriptors, the server pauses accepting instead of spinning, says
// so once, and serves again once connections close. At start the soft limit
// on open files goes up to the hard one.
TEST(HTTP, DescriptorExhaustionPausesAccepting) {
  {
    Server raised({}, {}, "127.0.0.1:0", "ulimit -S -n 256");
    ASSERT_GT(raised.port, 0);
    std::string limits = pelmora::testing::Slurp("/proc/" + std::to_string(raised.child->pid()) + "/limits");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(limits, m, std::regex("Max open files +([0-9]+|unlimited) +([0-9]+|unlimited)")));
    EXPECT_EQ(m[1], m[2]) << limits;
  }
  Server s({}, {}, "127.0.0.1:0", "ulimit -n 64");
  ASSERT_GT(s.port, 0) << s.child->Stderr();
  pid_t pid = s.child->pid();
  std::vector<int> fds;
  for (int i = 0; i < 100; ++i) {
    int fd = dial(s.port);
    if (fd >= 0) fds.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  long t0 = cpuTicks(pid);
  std::this_thread::sleep_for(2s);
  long used = cpuTicks(pid) - t0;
  long hz = ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(used, hz / 2) << used << " ticks of CPU in 2 s while out of descriptors";
  for (int fd : fds) ::close(fd);
  EXPECT_TRUE(eventually([&] { return healthy(s.port); }));
  std::string err = s.child->Stderr();
  size_t logged = 0;
  for (size_t at = 0; (at = err.find("accept failed", at)) != std::string::npos; ++at) ++logged;
  EXPECT_EQ(logged, 1u) << err.substr(0, 2000);
}

// The listening record shows the address as given; a stream's request record
// is written when the stream ends, with its duration.
TEST(HTTP, ListeningAndStreamRecords) {
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  chat.Push(pelmora::testing::ChatScript().Text("held").Stall());
  Server s(chatEnv(chat));
  ASSERT_GT(s.port, 0);
  EXPECT_NE(s.child->Stderr().find("msg=\"vusk app-server listening\" addr=127.0.0.1:0 "), std::string::npos)
      << s.child->Stderr();
  std::string th = s.json("POST", "/v1/threads", Json::object(), 201)["id"];
  std::string turn = s.json("POST", "/v1/threads/" + th + "/turns", {{"text", "hold"}}, 201)["id"];
  std::string path = "/v1/turns/" + turn + "/events";
  int fd = openStream(s.port, path);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(s.child->Stderr().find("path=" + path), std::string::npos) << "logged while the stream is open";
  ::close(fd);
  std::smatch m;
  std::regex re("msg=http method=GET path=" + path + " status=200 ms=([0-9]+)");
  std::string err;  // outlives the match
  ASSERT_TRUE(eventually([&] {
    err = s.child->Stderr();
    return std::regex_search(err, m, re);
  }));
  EXPECT_GE(std::stol(m[1]), 700);
  chat.Release();
}

// ---- the parts of a request that are not body, slow bodies, bursts, the end ----

namespace {

// A server on loopback, and one on every interface in token mode (its
// requests carry the token unless a case says otherwise).
struct Mode {
  std::string name, listen, token;
};
const Mode kModes[] = {{"loopback", "127.0.0.1:0", ""}, {"token", "0.0.0.0:0", "sesame"}};

std::unique_ptr<Server> serverIn(const Mode& m, std::map<std::string, std::string> env = {}) {
  env["PELMORA_HTTP_TOKEN"] = m.token;
  return std::make_unique<Server>(env, std::vector<std::string>{}, m.listen);
}

std::string authField(const Mode& m) { return m.token.empty() ? "" : "Authorization: Bearer " + m.token + "\r\n"; }

// The server still does its work: a new thread's turn answers 201 and finishes.
void servesATurn(Server& s, const Mode& m) {
  std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
  if (!m.token.empty()) h.push_back({"Authorization", "Bearer " + m.token});
  auto th = s.call("POST", "/v1/threads", "{}", h);
  ASSERT_EQ(th.status, 201) << th.body;
  std::string id = base::Parse(th.body).value["id"];
  auto turn = s.call("POST", "/v1/threads/" + id + "/turns", "{\"text\":\"hello\"}", h);
  ASSERT_EQ(turn.status, 201) << turn.body;
  EXPECT_TRUE(eventually([&] {
    auto r = s.call("GET", "/v1/threads/" + id, "", h);
    return r.status == 200 && !base::Parse(r.body).value["thread"].value("running", true);
  }));
}

// Sends head, then filler bytes until the server answers (or total went
// out); the reply up to the connection's end.
std::string sendUntilAnswered(int port, const std::string& head, size_t total) {
  int fd = dial(port);
  if (fd < 0) return "";
  sendRaw(fd, head);
  const std::string block(65536, 'a');
  for (size_t sent = 0; sent < total;) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 10000) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR))) break;
    ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0 && errno != EAGAIN) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  std::string reply = readUntilClosed(fd, 10s);
  ::close(fd);
  return reply;
}

}  // namespace

// Chunk lines, chunk extensions and trailers that never end are refused
// with 400 as soon as they pass a few KiB, and a refused request (foreign
// host, missing token) is answered without reading its chunks: 32 MiB of
// each grows the server by none of it, and a turn still runs after each.
TEST(HTTP, ChunkLinesAndTrailersAreBounded) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  struct Case {
    std::string name, head;  // head: after the request line; the Host and token fields are added
    int status;
    bool token = true;  // the request carries the token in token mode
    std::string host = "127.0.0.1";
    const char* only = nullptr;  // the one mode the case applies to
  };
  const Case cases[] = {
      {"chunk extension", chunked + "\r\n2;e=", 400},
      {"chunk line after a chunk", chunked + "\r\n2\r\n{}\r\n3;e=", 400},
      {"chunk size", chunked + "\r\n2", 400},
      {"trailer", chunked + "\r\n2\r\n{}\r\n0\r\nX-Trailer: ", 400},
      {"foreign host", chunked + "\r\n2;e=", 403, true, "evil.example", "loopback"},
      {"no token", chunked + "\r\n2;e=", 401, false, "127.0.0.1", "token"},
  };
  for (const auto& m : kModes) {
    auto s = serverIn(m);
    ASSERT_GT(s->port, 0) << s->child->Stderr();
    pid_t pid = s->child->pid();
    servesATurn(*s, m);
    long before = ProcStatus(pid, "VmHWM");
    for (const auto& c : cases) {
      if (c.only && m.name != c.only) continue;
      std::string head =
          "POST /v1/threads HTTP/1.1\r\nHost: " + c.host + "\r\n" + (c.token ? authField(m) : "") + c.head;
      // The filler goes where the case leaves off: extension text, size digits, a trailer value.
      std::string reply =
          sendUntilAnswered(s->port, c.name == "chunk size" ? head + std::string(1000, '0') : head, 32u << 20);
      EXPECT_EQ(statusOf(reply), c.status) << m.name << ", " << c.name << ": " << reply.substr(0, 80);
      servesATurn(*s, m);
    }
    long peak = ProcStatus(pid, "VmHWM");
    EXPECT_LT(peak - before, 16 * 1024) << m.name << ": peak " << before << " kB before, " << peak << " kB after";
  }
}

// Bodies that trickle a byte at a time hold the body budget by what they
// sent, never by what they declared, and lose their connections after the
// body time limit like silent ones: a turn started while 100 of them
// trickle answers 201.
TEST(HTTP, TricklingBodiesLoseOnlyTheirOwnRequests) {
  for (const auto& m : kModes) {
    auto s = serverIn(m, {{"PELMORA_TEST_BODY_IDLE_MS", "1000"}});
    ASSERT_GT(s->port, 0) << s->child->Stderr();
    std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"}};
    if (!m.token.empty()) h.push_back({"Authorization", "Bearer " + m.token});
    std::string th = base::Parse(s->call("POST", "/v1/threads", "{}", h).body).value["id"];
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
      int fd = dial(s->port);
      ASSERT_GE(fd, 0);
      sendRaw(fd, "POST /v1/threads/" + th + "/turns HTTP/1.1\r\n" + kHost + authField(m) +
                      "Content-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{");
      fds.push_back(fd);
    }
    auto turn = s->call("POST", "/v1/threads/" + th + "/turns", "{\"text\":\"hello\"}", h);
    EXPECT_EQ(turn.status, 201) << m.name << ": " << turn.body;

    // One byte on each open connection per round (a round lasts up to 100 ms,
    // less when the server closes one), until the server has closed them all:
    // only the open ones are polled, so that a closed one never hastens the
    // rounds past the body time limit of the others.
    std::vector<int> open = fds;
    bool allClosed = eventually(
        [&] {
          std::vector<pollfd> ps;
          for (int fd : open) ps.push_back({fd, POLLIN, 0});
          ::poll(ps.data(), ps.size(), 100);
          std::vector<int> still;
          for (const auto& p : ps) {
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) continue;
            ::send(p.fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            still.push_back(p.fd);
          }
          open.swap(still);
          return open.empty();
        },
        60s);
    for (int fd : fds) ::close(fd);
    EXPECT_TRUE(allClosed) << m.name << ": " << open.size() << " trickling bodies still open";
    servesATurn(*s, m);
  }
}

// Small points of the standard: Host once and present, chunked as the only
// transfer coding, every byte of a head counted, an absolute-form target.
TEST(HTTP, HeadsFollowTheStandard) {
  std::string shorts, empties;
  for (int i = 0; i < 16000; ++i) shorts += "A:b\r\n";    // 80,000 bytes of short fields
  for (int i = 0; i < 14000; ++i) empties += "X-E:\r\n";  // 84,000 bytes of empty fields
  struct Case {
    std::string name, request;
    int status;
  };
  for (const auto& m : kModes) {
    const std::string auth = authField(m);
    const Case cases[] = {
        {"no Host", "GET /healthz HTTP/1.1\r\n" + auth + "\r\n", 400},
        {"two Hosts", "GET /healthz HTTP/1.1\r\n" + kHost + kHost + auth + "\r\n", 400},
        {"gzip, chunked",
         "POST /v1/threads HTTP/1.1\r\n" + kHost + auth +
             "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         501},
        {"80 KB of short fields", "GET /healthz HTTP/1.1\r\n" + kHost + auth + shorts + "\r\n", 431},
        {"84 KB of empty fields", "GET /healthz HTTP/1.1\r\n" + kHost + auth + empties + "\r\n", 431},
        {"absolute form", "GET http://127.0.0.1:8787/healthz HTTP/1.1\r\n" + kHost + auth + "Connection: close\r\n\r\n",
         200},
        {"absolute form with a query",
         "GET http://127.0.0.1/v1/threads?limit=1 HTTP/1.1\r\n" + kHost + auth + "Connection: close\r\n\r\n", 200},
        {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n" + auth + "\r\n", m.token.empty() ? 403 : 200},
    };
    auto s = serverIn(m);
    ASSERT_GT(s->port, 0) << s->child->Stderr();
    for (const auto& c : cases) {
      std::string reply = roundTrip(s->port, c.request);
      EXPECT_EQ(statusOf(reply), c.status) << m.name << ", " << c.name << ": " << reply.substr(0, 80);
      ASSERT_TRUE(healthy(s->port)) << c.name;
    }
    // The authority of an absolute target is the host the loopback check sees.
    if (m.token.empty()) {
      EXPECT_EQ(statusOf(roundTrip(
                    s->port, "GET http://evil.example/v1/threads HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n")),
                403);
    }
    servesATurn(*s, m);
  }
}

// SIGTERM interrupts the running turn first: each of 200 followers gets the
// turn's last events, ending with turn.completed, and the chunked body's end
// before its connection closes.
TEST(HTTP, TerminateSignalLetsEveryStreamEnd) {
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  chat.Push(pelmora::testing::ChatScript().Text("thinking").Stall());
  Server s(chatEnv(chat));
  ASSERT_GT(s.port, 0);
  std::string th = s.json("POST", "/v1/threads", Json::object(), 201)["id"];
  std::string turn = s.json("POST", "/v1/threads/" + th + "/turns", {{"text", "hold"}}, 201)["id"];
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = openStream(s.port, "/v1/turns/" + turn + "/events");
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  s.child->Signal(SIGTERM);
  int complete = 0;
  std::string sample;
  for (int fd : fds) {
    bool closed = false;
    std::string got = readUntilClosed(fd, 20s, &closed);
    ::close(fd);
    bool ok = closed && got.find("event: turn.completed") != std::string::npos && got.ends_with("\n\n\r\n0\r\n\r\n");
    if (ok) ++complete;
    if (!ok && sample.empty()) sample = got.substr(got.size() > 300 ? got.size() - 300 : 0);
  }
  EXPECT_EQ(complete, 200) << "an incomplete stream ends with: " << sample;
  EXPECT_EQ(s.child->Wait(20s), 0);
}

// The threads of pid that the server starts on first use, by name.
long lazyThreads(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = pelmora::testing::Slurp((t.path() / "comm").string());
    if (name == "delivery\n" || name == "timers\n" || name == "http-reaper\n") ++n;
  }
  return n;
}

// Handler threads a burst starts end once it is over, and memory does not
// grow round after round: bursts of concurrent requests, and waves of
// followers joining and leaving a running turn. /healthz is answered on the
// I/O threads: its bursts start no handler threads at all.
TEST(HTTP, BurstsLeaveNoThreadsAndNoGrowth) {
  pelmora::testing::FakeChat chat;
  chat.SetDefaultCompletion("A title");
  chat.Push(pelmora::testing::ChatScript().Text("thinking").Stall());
  auto env = chatEnv(chat);
  env["PELMORA_TEST_IDLE_THREAD_MS"] = "300";
  Server s(env);
  ASSERT_GT(s.port, 0);
  pid_t pid = s.child->pid();
  std::string th = s.json("POST", "/v1/threads", Json::object(), 201)["id"];
  std::string turn = s.json("POST", "/v1/threads/" + th + "/turns", {{"text", "hold"}}, 201)["id"];
  ASSERT_TRUE(chat.WaitRequests(1, 20s));
  const std::string events = "/v1/turns/" + turn + "/events";

  struct Case {
    std::string name, request;
    std::string answered;  // in a reply once the request is answered (a follower: its first event)
    bool handlerThreads;   // the requests run on handler threads
  };
  const Case cases[] = {
      {"bursts of /healthz", "GET /healthz HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n", "\r\n\r\nok", false},
      {"bursts of thread reads", "GET /v1/threads/" + th + " HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n",
       "\r\n\r\n{", true},
      {"waves of followers", "GET " + events + " HTTP/1.1\r\n" + kHost + "\r\n", "event: ", true},
  };
  ASSERT_TRUE(healthy(s.port));
  long idleThreads = ProcStatus(pid, "Threads");
  // Threads of the server's own start on first use and stay (the store's
  // delivery thread, the deadline timers) or outlive the bursts (the model
  // client's reaper of idle connections, once the title's request is done):
  // each of them that starts later is allowed beside the idle count.
  const long idleOwn = lazyThreads(pid);
  for (const auto& c : cases) {
    std::vector<long> rss;
    long most = 0;
    for (int round = 0; round < 4; ++round) {
      std::vector<int> fds;
      for (int i = 0; i < 1000; ++i) {
        int fd = dial(s.port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
      }
      for (int fd : fds) sendRaw(fd, c.request);
      // Every request answered (a follower: its first event), then the connections leave.
      for (int fd : fds) {
        std::string got;
        char b[4096];
        for (int wait = 0; wait < 200 && got.find(c.answered) == std::string::npos;) {
          s.child->Stderr();  // the request log must not fill its pipe
          pollfd p{fd, POLLIN, 0};
          if (int r = ::poll(&p, 1, 100); r <= 0) {
            wait += r == 0;
            continue;
          }
          ssize_t n = ::recv(fd, b, sizeof b, 0);
          if (n <= 0) break;
          got.append(b, static_cast<size_t>(n));
        }
        EXPECT_NE(statusOf(got), 0) << c.name;
      }
      most = std::max(most, ProcStatus(pid, "Threads"));
      for (int fd : fds) ::close(fd);
      // Each stream's record is logged as it ends: the log is read meanwhile.
      int probe = dial(s.port);
      sendRaw(probe, "GET /healthz HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n");
      std::string reply;
      ASSERT_TRUE(eventually([&] {
        s.child->Stderr();
        pollfd p{probe, POLLIN, 0};
        char b[4096];
        ssize_t n = ::poll(&p, 1, 0) > 0 ? ::recv(probe, b, sizeof b, 0) : -1;
        if (n > 0) reply.append(b, static_cast<size_t>(n));
        return n == 0;
      }));
      ::close(probe);
      EXPECT_NE(reply.find("\r\n\r\nok"), std::string::npos) << c.name << ": " << reply;
      EXPECT_TRUE(eventually(
          [&] {
            s.child->Stderr();
            return ProcStatus(pid, "Threads") <= idleThreads + 4 + (lazyThreads(pid) - idleOwn);
          },
          60s))
          << c.name << ", round " << round << ": " << ProcStatus(pid, "Threads") << " threads (" << lazyThreads(pid)
          << " of the server's own), " << idleThreads << " idle before (" << idleOwn << "), " << most << " at most";
      rss.push_back(ProcStatus(pid, "VmRSS"));
    }
    std::printf("%s: RSS after each round %ld, %ld, %ld, %ld kB; at most %ld threads\n", c.name.c_str(), rss[0], rss[1],
                rss[2], rss[3], most);
    if (c.handlerThreads)
      EXPECT_GT(most, idleThreads + 4) << c.name << ": the bursts started no threads to end";
    else
      EXPECT_LE(most, idleThreads + 4 + (lazyThreads(pid) - idleOwn)) << c.name << ": threads started";
    // The first round maps what the later ones reuse.
    EXPECT_LT(rss.back() - rss[1], 8 * 1024)
        << c.name << ": " << rss[1] << " kB after round 2, " << rss.back() << " kB after round 4";
  }
  chat.Release();
  ASSERT_TRUE(eventually([&] { return !s.get("/v1/threads/" + th)["thread"].value("running", false); }));
}
