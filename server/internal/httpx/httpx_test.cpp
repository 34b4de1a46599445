/*
 * Tests of the httpx helpers: error and JSON replies, strict body decoding, the request log, the
 * router's matching and body limits, host, port and query parsing, multipart file lookup and image
 * sniffing. Recorder acts as the ResponseWriter and keeps the status, headers and body it is
 * given. Logs captures log lines through base::SetLogSink for as long as it lives. Each test runs
 * a table of cases through the function under test and checks the status, body, headers or log
 * lines that come out.
 */
#include "httpx/httpx.h"

#include <gtest/gtest.h>

#include <random>

#include "base/log.h"
#include "httpx/multipart.h"

using namespace pelmora;
using namespace pelmora::httpx;

namespace {

// A writer that keeps what it is given.
struct Recorder : ResponseWriter {
  Headers h;
  int status = 0;
  std::string body;
  Headers& Header() override { return h; }
  // Only the first status is kept, so the case that calls WriteHeader(202) and then
  // WriteHeader(409) sends 202 while Log records 409.
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  bool Write(std::string_view d) override {
    // A body with no status before it counts as 200, as the ResponseWriter contract says.
    if (!status) status = 200;
    body.append(d);
    return true;
  }
  std::shared_ptr<Stream> StartStream(int) override { return nullptr; }
  // Reset always succeeds and zeroes the status. In the case that writes 201 and then throws, a
  // 500 can only land because Reset cleared that 201 first.
  bool Reset() override {
    status = 0;
    body.clear();
    return true;
  }
};

// Log records written while it lives.
struct Logs {
  std::vector<std::string> lines;
  // The sink captures this object, so each case makes its own Logs; counts then cannot leak
  // between cases, and the destructor unhooks the sink before the object goes away.
  Logs() {
    base::SetLogSink([this](const std::string& l) { lines.push_back(l); });
  }
  ~Logs() { base::SetLogSink(nullptr); }
  int count(const std::string& needle) const {
    // Counts lines, not occurrences: a line holding the needle twice adds one.
    int n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

Request bodyRequest(std::string body) {
  Request r;
  r.method = "POST";
  // path and raw_path are both set because Log reports path=/x, while the router tests set only
  // raw_path and let the router decode it.
  r.path = r.raw_path = "/x";
  r.body = std::move(body);
  return r;
}

}  // namespace

TEST(Httpx, FailKeepsTheStatusOfAWrappedErrorAndLogsOthers) {
  // A status-carrying error made here rather than taken from the shared table. The second case
  // wraps it twice, and it still answers 418 because the status is looked up through the whole
  // chain.
  Error teapot = NewError(418, "teapot");
  struct Case {
    Error err;
    int status;
    std::string body;
    int logged;
  };
  const Case cases[] = {
      {teapot, 418, "{\"error\":{\"code\":\"teapot\"}}\n", 0},
      {base::Wrap(base::Wrap(teapot, "inner"), "outer"), 418, "{\"error\":{\"code\":\"teapot\"}}\n", 0},
      {ErrNotFound, 404, "{\"error\":{\"code\":\"not_found\"}}\n", 0},
      {base::NewError("disk on fire"), 500, "{\"error\":{\"code\":\"internal\"}}\n", 1},
      {base::CodeError("some_code"), 500, "{\"error\":{\"code\":\"internal\"}}\n", 1},
  };
  for (const auto& c : cases) {
    Logs logs;
    Recorder w;
    Request r = bodyRequest("");
    Fail(w, r, c.err);
    EXPECT_EQ(w.status, c.status) << base::Text(c.err);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.h.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(logs.count("request failed"), c.logged) << base::Text(c.err);
    // The message text never reaches the client.
    EXPECT_EQ(w.body.find("fire"), std::string::npos);
  }
  // The overload without a value still sets the JSON Content-Type and the status, but writes no
  // body, not even the line feed.
  Recorder w;
  JSON(w, 201);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST(Httpx, DecodeIsStrictAndLimited) {
  struct Case {
    std::string body;
    bool ok;
    std::string name;
  };
  std::string atLimit = "{\"name\":\"n\"}";
  // Spaces pad the body to exactly kMaxJSONBody bytes, which is accepted; the next case adds one
  // byte and is refused, so the limit is inclusive.
  atLimit.resize(kMaxJSONBody, ' ');
  // 300 levels of brackets inside the object; the table expects Decode to refuse it.
  std::string nested = "{\"name\":\"n\",\"extra\":" + std::string(300, '[') + std::string(300, ']') + "}";
  const Case cases[] = {
      {"{\"name\":\"n\"}", true, "n"},
      {"{\"NAME\":\"n\"}", true, "n"},
      {"  {\"name\":\"n\"} {\"then\":1} junk", true, "n"},
      {"{\"name\":\"a}b\\\"}\"}", true, "a}b\"}"},
      {"null", true, ""},
      {"{}", true, ""},
      {atLimit, true, "n"},
      {atLimit + " ", false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"{\"name\":\"n\",\"other\":1}", false, ""},
      {"{\"name\":5}", false, ""},
      {"{\"name\":\"n\"", false, ""},
      {"[\"name\"]", false, ""},
      {"\"text\"", false, ""},
      {nested, false, ""},
  };
  for (const auto& c : cases) {
    Request r = bodyRequest(c.body);
    std::string name;
    // Only "name" is known, and it matches in any case ("NAME" passes). A number under "name"
    // makes Str record an error, which refuses the body.
    Error err = Decode(r, {"name"}, [&](base::JsonReader& j) { j.Str("name", name); });
    EXPECT_EQ(!err, c.ok) << c.body.substr(0, 60);
    if (err) {
      EXPECT_EQ(err, ErrBadRequest);
    }
    if (c.ok) {
      EXPECT_EQ(name, c.name);
    }
  }
  Request cut = bodyRequest("{}");
  // The flag alone refuses the body, even though "{}" would decode.
  cut.body_too_large = true;
  EXPECT_EQ(Decode(cut, {}, nullptr), ErrBadRequest);
}

TEST(Httpx, LogRecordsStatusAndRecoversFromAThrow) {
  struct Case {
    std::function<void(ResponseWriter&)> handler;
    int sent;
    std::string recorded;
    int panics;
  };
  const Case cases[] = {
      {[](ResponseWriter& w) { JSON(w, 201, base::Json::object()); }, 201, "status=201", 0},
      {[](ResponseWriter& w) { w.Write("plain"); }, 200, "status=200", 0},
      {[](ResponseWriter& w) {
         w.WriteHeader(202);
         w.WriteHeader(409);
       },
       202, "status=409", 0},
      {[](ResponseWriter&) { throw std::runtime_error("boom"); }, 500, "status=200", 1},
      {[](ResponseWriter& w) {
         w.WriteHeader(201);
         throw std::runtime_error("boom");
       },
       500, "status=201", 1},
  };
  for (const auto& c : cases) {
    Logs logs;
    Recorder w;
    Request r = bodyRequest("");
    // Log wraps a one-off handler, so every case makes exactly one request.
    Log([&](ResponseWriter& ww, Request&) { c.handler(ww); })(w, r);
    EXPECT_EQ(w.status, c.sent) << c.recorded;
    EXPECT_EQ(logs.count("msg=panic"), c.panics);
    // Exactly one http record, even when the handler throws.
    ASSERT_EQ(logs.count("msg=http"), 1);
    // The http record is the last line, after any panic record. In the case that throws before
    // writing, it still logs status=200 while 500 is sent.
    EXPECT_NE(logs.lines.back().find("method=POST path=/x " + c.recorded + " ms="), std::string::npos)
        << logs.lines.back();
    if (c.panics) {
      EXPECT_EQ(w.body, "{\"error\":{\"code\":\"internal\"}}\n");
    }
  }
}

TEST(Httpx, RouterMatchesSegmentsAndAnswers404And405) {
  Router mux;
  auto named = [](std::string name) {
    return [name](ResponseWriter& w, Request& r) { w.Write(name + ":" + r.Param("id")); };
  };
  // "special" is registered after "{id}", yet the literal segment wins, as the next cases show.
  mux.Handle("GET", "/v1/things/{id}", named("thing"));
  mux.Handle("GET", "/v1/things/special", named("special"));
  mux.Handle("DELETE", "/v1/things/{id}", named("delete"));
  mux.Handle("POST", "/v1/things/{id}/parts", named("parts"), 1u << 20);
  struct Case {
    std::string method, path;
    int status;
    std::string body;
    std::string allow;
  };
  const Case cases[] = {
      {"GET", "/v1/things/a%20b%2Fc", 200, "thing:a b/c", ""},
      {"GET", "/v1/things/special", 200, "special:", ""},
      {"GET", "/v1/things/%73pecial", 200, "special:", ""},
      {"DELETE", "/v1/things/x", 200, "delete:x", ""},
      {"POST", "/v1/things/x/parts", 200, "parts:x", ""},
      {"PUT", "/v1/things/x", 405, "Method Not Allowed\n", "DELETE, GET"},
      {"GET", "/v1/things/x/parts", 405, "Method Not Allowed\n", "POST"},
      {"GET", "/v1/things/", 404, "404 page not found\n", ""},
      {"GET", "/v1/things", 404, "404 page not found\n", ""},
      {"GET", "/v1/things/%zz", 404, "404 page not found\n", ""},
      {"GET", "/elsewhere", 404, "404 page not found\n", ""},
      {"HEAD", "/v1/things/x", 200, "thing:x", ""},  // the server drops the body
      {"HEAD", "/v1/things/x/parts", 405, "Method Not Allowed\n", "POST"},
  };
  for (const auto& c : cases) {
    Recorder w;
    Request r;
    r.method = c.method;
    r.raw_path = c.path;
    mux.Serve(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(w.h.Get("Allow"), c.allow) << c.method << " " << c.path;
    if (c.status >= 400) {
      EXPECT_EQ(w.h.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Each route's body limit, from the head alone; none for a path no route has.
  struct Limit {
    std::string method, path;
    size_t limit;
  };
  const Limit limits[] = {
      {"POST", "/v1/things/x/parts", 1u << 20},
      {"DELETE", "/v1/things/x", kMaxJSONBody},
      {"PUT", "/v1/things/x", 0},
      {"POST", "/elsewhere", 0},
  };
  for (const auto& l : limits) {
    Request r;
    r.method = l.method;
    r.raw_path = l.path;
    EXPECT_EQ(mux.BodyLimit(r), l.limit) << l.method << " " << l.path;
  }
}

TEST(Httpx, HostPortsAndQueries) {
  struct Case {
    std::string addr, host, port;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", true}, {":8787", "", "8787", true}, {"[::1]:0", "::1", "0", true},
      {"localhost:1", "localhost", "1", true},   {"nocolon", "", "", false},  {"::1:80", "", "", false}};
  for (const auto& c : cases) {
    std::string h, p;
    EXPECT_EQ(SplitHostPort(c.addr, &h, &p), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(h + "|" + p, c.host + "|" + c.port);
    }
  }
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1", "[::1]"})
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  // These addresses are rejected: a trailing dot, an empty part, a suffix, a leading zero, a sign
  // or a fifth part.
  for (const char* h : {"", "128.0.0.1", "127.0.0", "127.0.0.256", "localhost.evil.test", "0.0.0.0", "[::2]",
                        "127.0.0.1.", "127..0.1", "127.0.0.1a", "127.0.0.0001", "127.0.0.-1", "127.0.0.1.2"})
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  Request r;
  // %2B decodes to '+' and a bare '+' to a space. Only the first "path" counts. "flag" has no '='
  // but is present with an empty value. The malformed "%zz" reads as "".
  r.raw_query = "scope=team&path=a%2Bb+c.md&path=second&flag&bad=%zz";
  EXPECT_EQ(r.Query("scope"), "team");
  EXPECT_EQ(r.Query("path"), "a+b c.md");
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_EQ(r.Query("bad"), "");
  EXPECT_FALSE(r.HasQuery("missing"));
}

TEST(Httpx, MultipartFindsTheFilePart) {
  // The boundary parameter is quoted; the parts below use it unquoted.
  const std::string type = "multipart/form-data; boundary=\"b-1\"";
  auto part = [](const std::string& disposition, const std::string& data) {
    return "--b-1\r\nContent-Disposition: " + disposition + "\r\n\r\n" + data + "\r\n";
  };
  struct Case {
    std::string name, body;
    FormResult result;
    std::string data, filename;
  };
  const Case cases[] = {
      {"one file", part("form-data; name=\"file\"; filename=\"a.png\"", "DATA") + "--b-1--\r\n", FormResult::Ok, "DATA",
       "a.png"},
      {"a value first, then the file",
       part("form-data; name=\"file\"", "value") + part("form-data; name=\"file\"; filename=\"q\\\"x\"", "\r\n--b-0") +
           "--b-1--",
       FormResult::Ok, "\r\n--b-0", "q\"x"},
      {"preamble and an empty file", "preamble\r\n" + part("form-data; name=file; filename=e", "") + "--b-1--",
       FormResult::Ok, "", "e"},
      {"no such field", part("form-data; name=\"other\"; filename=\"a\"", "x") + "--b-1--", FormResult::Missing, "",
       ""},
      {"no end", part("form-data; name=\"file\"; filename=\"a\"", "x"), FormResult::Malformed, "", ""},
      {"no boundary at all", "just bytes", FormResult::Malformed, "", ""},
      {"bad parameters", part("form-data; name=\"file; filename=a", "x") + "--b-1--", FormResult::Malformed, "", ""},
  };
  for (const auto& c : cases) {
    FormFile f;
    EXPECT_EQ(FindFormFile(type, c.body, "file", &f), c.result) << c.name;
    if (c.result == FormResult::Ok) {
      EXPECT_EQ(f.data, c.data) << c.name;
      EXPECT_EQ(f.filename, c.filename) << c.name;
    }
  }
  FormFile f;
  // Both a non-multipart type and a multipart type with no boundary parameter give NotMultipart,
  // not Malformed.
  EXPECT_EQ(FindFormFile("text/plain", cases[0].body, "file", &f), FormResult::NotMultipart);
  EXPECT_EQ(FindFormFile("multipart/form-data", cases[0].body, "file", &f), FormResult::NotMultipart);

  // Mutated bodies: never a crash, and a found file always lies inside the body.
  std::mt19937 rng(7);
  const std::string base = cases[1].body;
  for (int i = 0; i < 20000; ++i) {
    std::string b = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !b.empty(); ++e) {
      size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = static_cast<char>(rng()); break;
        case 1: b.erase(at, 1 + rng() % 8); break;
        // Inserted bytes come from the characters the parser splits on, to reach its edge cases
        // more often than random bytes would.
        default: b.insert(at, std::string(1 + rng() % 3, "\r\n-b\"1;="[rng() % 8])); break;
      }
    }
    FormFile got;
    if (FindFormFile(type, b, "file", &got) == FormResult::Ok) {
      // The checks compare addresses, so the found data must point into the mutated body itself.
      ASSERT_GE(got.data.data(), b.data());
      ASSERT_LE(got.data.data() + got.data.size(), b.data() + b.size());
    }
  }
}

TEST(Httpx, SniffImageBySignature) {
  struct Case {
    std::string bytes, type;
  };
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1A", 7), ""},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"GIF88a", ""},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\0\0\0\0WEBPXX", 14), ""},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", ""},
      {" \x89PNG", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffImage(c.bytes), c.type) << c.bytes;
}
