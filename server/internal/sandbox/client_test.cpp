/*
 * Checks Client against a local test HTTP server and a fake sandbox service. It covers which base
 * URLs New accepts, how Exec reads NDJSON streams, and what each request carries. It also covers
 * how statuses map to error kinds, the read limit, cancelling a stalled command, and one full
 * round of write, exec, list and read.
 */
#include "sandbox/client.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/fake_sandbox.h"
#include "testing/http_server.h"

namespace pelmora::sandbox {
namespace {

using namespace std::chrono_literals;
using testing::ResponseWriter;
using testing::ServerRequest;

// What one exec call gave: its code, its error and every output piece in order.
struct Streamed {
  int code;
  Error err;
  std::vector<std::string> pieces;
};

// Runs "echo hi" on sandbox abc by default and collects the output pieces; ctx lets a test pass an
// ended context.
Streamed exec(Client& c, const std::string& id = "abc", base::Ctx ctx = base::Background()) {
  Streamed s{};
  auto r = c.Exec(ctx, id, {"echo hi"}, [&](const std::string& p) { s.pieces.push_back(p); });
  s.code = r.value;
  s.err = r.err;
  return s;
}

// Marks the test failed, without stopping it, when New refuses url.
std::shared_ptr<Client> client(const std::string& url, const std::string& token = "tok") {
  auto c = Client::New(url, token);
  EXPECT_FALSE(c.err) << base::Text(c.err);
  return c.value;
}

TEST(SandboxClient, RefusesCleartextToOtherHosts) {
  // Plain http to a host that is not loopback is refused, and ftp is refused even on loopback.
  EXPECT_TRUE(Client::New("http://sandbox.example.com", "tok").err);
  EXPECT_TRUE(Client::New("ftp://127.0.0.1", "tok").err);
  // The trailing slash is dropped from the stored base URL.
  auto ok = Client::New("https://sandbox.example.com/", "tok");
  ASSERT_FALSE(ok.err);
  EXPECT_EQ(ok.value->BaseURL(), "https://sandbox.example.com");
  EXPECT_FALSE(Client::New("http://127.0.0.1:9/", "tok").err);
}

TEST(SandboxClient, ExecStreamRules) {
  // Each case is one whole answer body and the code, pieces and error text Exec must give for it;
  // an empty err expects no error.
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::vector<std::string> pieces;
    std::string err;  // empty: none
  } cases[] = {
      {"two outs then exit", "{\"out\":\"a\"}\n{\"out\":\"b\"}\n{\"exit\":0}\n", 0, {"a", "b"}, ""},
      {"exit code", "{\"exit\":7}\n", 7, {}, ""},
      {"crlf lines", "{\"out\":\"a\"}\r\n{\"exit\":2}\r\n", 2, {"a"}, ""},
      {"no final line feed", "{\"out\":\"a\"}\n{\"exit\":3}", 3, {"a"}, ""},
      {"cut stream", "{\"out\":\"a\"}\n", -1, {"a"}, "sandbox stream ended without exit code"},
      {"junk skipped",
       "{\"out\":\"a\"}\nnot json\n{\"out\":5}\n{}\n{\"out\":\"b\"}\n{\"exit\":0}\n",
       0,
       {"a", "b"},
       ""},
      {"error line",
       "{\"out\":\"a\"}\n{\"error\":\"no such sandbox state\"}\n{\"exit\":0}\n",
       -1,
       {"a"},
       "no such sandbox state"},
      {"out and exit together", "{\"out\":\"a\",\"exit\":1}\n{\"exit\":4}\n", 4, {"a"}, ""},
      {"line over 4 MiB",
       "{\"out\":\"a\"}\n{\"out\":\"" + std::string(5 << 20, 'x') + "\"}\n{\"exit\":0}\n",
       -1,
       {"a"},
       "sandbox stream: line longer than 4 MiB"},
  };
  // A fresh server for each case. In "junk skipped", the lines "not json", {"out":5} and {} are
  // passed over, so only "a" and "b" arrive before exit 0.
  for (auto& c : cases) {
    testing::HttpServer srv;
    // The handler writes the case's body as the whole NDJSON answer.
    srv.Handle("POST", "/v1/sandboxes/abc/exec", [&](const ServerRequest&, ResponseWriter& w) {
      w.WriteHead(200, {{"Content-Type", "application/x-ndjson"}});
      w.Write(c.body);
    });
    auto s = exec(*client(srv.URL()));
    EXPECT_EQ(s.code, c.code) << c.name;
    EXPECT_EQ(s.pieces, c.pieces) << c.name;
    EXPECT_EQ(base::Text(s.err), c.err) << c.name;
  }
}

TEST(SandboxClient, RequestsCarryTheTokenAndEncodedPaths) {
  testing::HttpServer srv;
  srv.HandleAll([](const ServerRequest& r, ResponseWriter& w) {
    // Answers by route and method. Everything else, ReadFile and Exec included, gets "bytes"; Exec
    // then finds no exit line, and this test ignores its error.
    if (r.path == "/v1/sandboxes/abc/ls") return w.Send(200, R"({"entries":[{"name":"a b","type":"file","size":3}]})");
    if (r.method == "PUT") return w.Send(200, R"({"kind":"add","diff":"d"})");
    w.Send(200, "bytes", "application/octet-stream");
  });
  // The trailing slash must not double the slash in request paths.
  auto c = client(srv.URL() + "/", "s3cret");
  auto ctx = base::Background();
  auto l = c->List(ctx, "abc", "dir with space & more");
  ASSERT_FALSE(l.err) << base::Text(l.err);
  ASSERT_EQ(l.value.entries.size(), 1u);
  EXPECT_EQ(l.value.entries[0].size, 3);
  auto w = c->WriteFile(ctx, "abc", "/workspace/x.txt", "body");
  EXPECT_EQ(w.value.kind, "add");
  EXPECT_EQ(c->ReadFile(ctx, "abc", "x").value, "bytes");
  exec(*c);
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // In the query value, spaces become '+', '&' becomes %26 and '/' becomes %2F.
  EXPECT_EQ(reqs[0].target, "/v1/sandboxes/abc/ls?path=dir+with+space+%26+more");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].target, "/v1/sandboxes/abc/file?path=%2Fworkspace%2Fx.txt");
  EXPECT_EQ(reqs[1].body, "body");
  // Only the command goes over the wire when cwd, timeout and background keep their defaults.
  EXPECT_EQ(reqs[3].body, "{\"command\":\"echo hi\"}");
  // Every request carries the token and no Content-Type header, whether it has a body or not.
  for (auto& r : reqs) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer s3cret");
    EXPECT_EQ(r.Header("Content-Type"), "");
  }
}

// One server whose status the test switches between calls; each answer's body is "  reason text
// \n".
TEST(SandboxClient, ErrorAnswers) {
  testing::HttpServer srv;
  int status = 404;
  srv.HandleAll([&](const ServerRequest&, ResponseWriter& w) {
    if (status == 302) {
      // A redirect to another address, which the client must not follow.
      w.WriteHead(302, {{"Location", "http://127.0.0.1:1/steal"}, {"Content-Length", "0"}});
      return;
    }
    w.Send(status, "  reason text \n", "text/plain");
  });
  auto c = client(srv.URL());
  auto ctx = base::Background();
  auto missing = c->ReadFile(ctx, "abc", "x");
  EXPECT_TRUE(base::Is(missing.err, ErrFileNotFound));
  // The reason is trimmed of its blanks and line feed.
  EXPECT_EQ(base::Text(missing.err), "file not found: reason text");
  status = 500;
  EXPECT_EQ(base::Text(c->List(ctx, "abc", ".").err), "sandbox 500: reason text");
  status = 413;
  // Only the prefix of the text is checked.
  EXPECT_EQ(base::Text(c->WriteFile(ctx, "abc", "x", "y").err).rfind("sandbox 413", 0), 0u);
  status = 302;
  auto s = exec(*c);
  EXPECT_EQ(s.code, -1);
  // The redirect's empty body leaves an empty reason after the status.
  EXPECT_EQ(base::Text(s.err), "sandbox 302: ");
  EXPECT_EQ(srv.Requests().size(), 4u);  // the redirect was not followed

  status = 200;  // a body that is not JSON
  EXPECT_TRUE(c->List(ctx, "abc", ".").err);

  // The test relies on nothing listening on loopback port 1, so the read gets no answer at all.
  auto down = client("http://127.0.0.1:1");
  auto r = down->ReadFile(ctx, "abc", "x");
  EXPECT_EQ(base::Text(r.err).rfind("sandbox unreachable: ", 0), 0u) << base::Text(r.err);
}

// Callers decide on what an error stands for, so each answer carries it
// whatever its words: a refusal (413), no answer at all, or any other status.
TEST(SandboxClient, ErrorsCarryWhatTheyStandFor) {
  testing::HttpServer srv;
  int status = 413;
  std::string body;
  // Every call gets the same status and body, whatever its method or path.
  srv.HandleAll([&](const ServerRequest&, ResponseWriter& w) { w.Send(status, body, "text/plain"); });
  auto c = client(srv.URL());
  auto ctx = base::Background();
  struct Case {
    int status;
    std::string body;
    bool tooLarge;
  } cases[] = {
      {413, "", true},
      {413, "sandbox unreachable", true},
      {500, "sandbox 413: too large", false},
      {502, "sandbox unreachable: no answer", false},
  };
  // Both a write and a read are checked for each case. The error kind follows the status alone: a
  // 413 whose body says "sandbox unreachable" is still ErrTooLarge, and a 500 whose body says
  // "sandbox 413" is not.
  for (const auto& k : cases) {
    status = k.status;
    body = k.body;
    for (const Error& err : {c->WriteFile(ctx, "abc", "x", "y").err, c->ReadFile(ctx, "abc", "x").err}) {
      EXPECT_EQ(base::Is(err, ErrTooLarge), k.tooLarge) << k.status << " " << k.body;
      EXPECT_FALSE(base::Is(err, ErrUnreachable)) << k.status << " " << k.body;
    }
  }

  // No service: unreachable, also when the call's context has ended.
  auto down = client("http://127.0.0.1:1");
  // A context cancelled before the call: Exec still reports ErrUnreachable, since send found no
  // answer, rather than the cancellation.
  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  for (const base::Ctx& cx : {ctx, ended}) {
    auto r = exec(*down, "abc", cx);
    EXPECT_EQ(r.code, -1);
    EXPECT_TRUE(base::Is(r.err, ErrUnreachable)) << base::Text(r.err);
    EXPECT_FALSE(base::Is(r.err, ErrTooLarge));
    EXPECT_EQ(base::Text(r.err).rfind("sandbox unreachable: ", 0), 0u) << base::Text(r.err);
  }
  // List goes through the same send and is unreachable too.
  EXPECT_TRUE(base::Is(down->List(ctx, "abc", ".").err, ErrUnreachable));
}

TEST(SandboxClient, ReadStopsAfterTheLimit) {
  testing::HttpServer srv;
  // One answer 1000 bytes longer than kReadLimit.
  srv.HandleAll([](const ServerRequest&, ResponseWriter& w) { w.Send(200, std::string(kReadLimit + 1000, 'x')); });
  auto r = client(srv.URL())->ReadFile(base::Background(), "abc", "big");
  // Stopping at the limit is no error, and exactly kReadLimit bytes are kept.
  EXPECT_FALSE(r.err);
  EXPECT_EQ(static_cast<int64_t>(r.value.size()), kReadLimit);
}

TEST(SandboxClient, CancelEndsAStalledStreamAtOnce) {
  testing::FakeSandbox fake;
  // The test expects the fake to send one output piece for the exec and then hold the stream open.
  fake.StallExec(true);
  auto c = client(fake.URL(), fake.Token());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::vector<std::string> got;  // only the reading thread touches it until join
  auto firstOutput = base::NewSignal();
  auto start = std::chrono::steady_clock::now();
  // Cancels once the first piece has arrived, or after 2 s if none comes.
  std::thread t([&, cancel = cancel] {
    firstOutput->WaitFor(2s);
    cancel();
  });
  auto r = c->Exec(ctx, "abc", {"anything"}, [&](const std::string& p) {
    got.push_back(p);
    firstOutput->Fire();
  });
  t.join();
  // Exec must return soon after the cancel, well within 5 s, without waiting for the stream to
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(got, std::vector<std::string>{"stalling\n"});
  EXPECT_EQ(r.value, -1);
  // With an answer in progress, a cancelled context gives the context's own error.
  EXPECT_TRUE(base::Is(r.err, base::ErrCanceled)) << base::Text(r.err);
  EXPECT_TRUE(fake.StallEnded()->WaitFor(5s));  // the service saw the client leave
}

TEST(SandboxClient, AgainstTheFakeService) {
  testing::FakeSandbox fake;
  auto c = client(fake.URL(), fake.Token());
  auto ctx = base::Background();
  // The first write of a path is reported as an add.
  auto w = c->WriteFile(ctx, "sb1", "src/a.txt", "hello\n");
  ASSERT_FALSE(w.err) << base::Text(w.err);
  EXPECT_EQ(w.value.kind, "add");
  std::vector<std::string> out;
  // The cwd "src" is taken from the workspace root, so cat finds the file written above, and "exit
  // 5" comes back as the code.
  auto r = c->Exec(ctx, "sb1", {"cat a.txt; exit 5", "src"}, [&](const std::string& p) { out.push_back(p); });
  EXPECT_EQ(r.value, 5);
  EXPECT_EQ(base::JoinStrings(out, ""), "hello\n");
  auto l = c->List(ctx, "sb1", "/workspace");
  ASSERT_EQ(l.value.entries.size(), 1u);
  // The listing of /workspace holds only the src folder created by the write.
  EXPECT_EQ(l.value.entries[0].type, "dir");
  EXPECT_TRUE(base::Is(c->ReadFile(ctx, "sb1", "nope").err, ErrFileNotFound));
  auto wrong = client(fake.URL(), "wrong-token");
  // The fake's 401 answer text becomes the reason after "sandbox 401: ".
  EXPECT_EQ(base::Text(wrong->ReadFile(ctx, "sb1", "src/a.txt").err), "sandbox 401: unauthorized");
}

}  // namespace
}  // namespace pelmora::sandbox
