/*
 * Tests the chat client against a scripted fake chat service over local HTTP; scripts pushed onto
 * the fake answer requests one by one in push order, and the fake records each request so tests
 * can check its headers and exact JSON body. Most tests get their configuration from local(),
 * build the model with New, and drive Stream through run(), which turns every chunk into a line
 * with describe so a whole stream compares as one vector. ScopedEnv and the scoped proxy settings
 * change process-wide state and restore it on destruction.
 */
#include "agent/deepseek/deepseek.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdlib>
#include <thread>

#include "base/text.h"
#include "testing/fake_chat.h"
#include "testing/http_server.h"

using namespace pelmora;
using namespace std::chrono_literals;
using agent::Chunk;
using agent::ErrModel;
using base::Error;
using base::Json;
using pelmora::testing::ChatScript;
using pelmora::testing::FakeChat;

namespace {

// One line per chunk, so that whole streams compare as lists.
std::string describe(const Chunk& c) {
  // Fields are tested in a fixed order and the first one set wins, so a chunk holding both
  // reasoning and text would show only "R:"; the streaming test expects them as two lines, which
  // means the client sends them as separate chunks.
  if (!c.reasoning.empty()) return "R:" + c.reasoning;
  if (!c.text.empty()) return "T:" + c.text;
  if (c.call) return "C:" + c.call->id + "," + c.call->name + "," + base::Encode(c.call->args);
  // Usage prints model, cache hit, cache miss, output, reasoning; Usage(1000, 50, 300, 0, 20) with
  // model "deepseek-flash-0601" prints "U:deepseek-flash-0601,300,700,50,20", the miss 700 being
  // derived as 1000 - 300.
  if (c.usage)
    return "U:" + c.usage->model + "," + std::to_string(c.usage->cache_hit) + "," +
           std::to_string(c.usage->cache_miss) + "," + std::to_string(c.usage->output) + "," +
           std::to_string(c.usage->reasoning);
  if (c.step_done) return "SD";
  // ",done" and ",failed" appear only when set, and each result follows a "|" as title, url,
  // snippet, site name.
  if (c.server) {
    const auto& s = *c.server;
    std::string out = "S:" + s.id + "," + s.action + "," + s.query + "," + s.url + "," + s.title +
                      (s.done ? ",done" : "") + (s.failed ? ",failed" : "");
    for (const auto& r : s.results) out += "|" + r.title + "," + r.url + "," + r.snippet + "," + r.site_name;
    return out;
  }
  if (!c.server_record.is_null()) return "SR:" + base::Encode(c.server_record);
  // A chunk with none of the known fields becomes "?", which fails any comparison with an expected
  // list.
  return "?";
}

struct Collected {
  std::vector<std::string> chunks;
  Error err;
};

// The callback never returns an error, so the stream runs to its end; by default one user message
// "hi" is sent with no tools and a background context.
Collected run(deepseek::Model& m, const std::vector<agent::Message>& msgs = {{.role = "user", .text = "hi"}},
              const std::vector<agent::ToolSpec>& specs = {}, const base::Ctx& ctx = base::Background()) {
  Collected c;
  c.err = m.Stream(ctx, msgs, specs, [&](const Chunk& ch) {
    c.chunks.push_back(describe(ch));
    return Error();
  });
  return c;
}

deepseek::Config local(const FakeChat& chat) {
  deepseek::Config cfg;
  // The extra "//" checks that New drops trailing slashes, and the fixed effort keeps
  // DEEPSEEK_EFFORT out of the request bodies.
  cfg.base_url = chat.URL() + "//";
  cfg.api_key = "sk-test";
  cfg.effort = "medium";
  return cfg;
}

// A null value unsets the variable; the destructor puts back the earlier value, or unsets it if
// there was none.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* v) : name(std::move(n)) {
    if (const char* o = std::getenv(name.c_str())) old = o;
    if (v)
      setenv(name.c_str(), v, 1);
    else
      unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

}  // namespace

// An empty effort takes DEEPSEEK_EFFORT with surrounding whitespace trimmed, falling back to
// "low"; an explicit effort such as "max" wins over the variable.
TEST(DeepSeek, NewResolvesDefaults) {
  {
    ScopedEnv e("DEEPSEEK_EFFORT", nullptr);
    auto m = deepseek::New({});
    EXPECT_EQ(m->config().base_url, deepseek::kDefaultBaseURL);
    EXPECT_EQ(m->config().model, "deepseek-flash");
    EXPECT_EQ(m->config().effort, "low");
  }
  ScopedEnv e("DEEPSEEK_EFFORT", "  high \n");
  auto m = deepseek::New({.base_url = "https://proxy.example/v1/llm///", .model = "deepseek-pro"});
  EXPECT_EQ(m->config().base_url, "https://proxy.example/v1/llm");
  EXPECT_EQ(m->config().model, "deepseek-pro");
  EXPECT_EQ(m->config().effort, "high");
  EXPECT_EQ(deepseek::New({.effort = "max"})->config().effort, "max");
}

TEST(DeepSeek, StreamedRequestIsExact) {
  FakeChat chat;
  chat.Push(ChatScript().Text("ok"));
  ScopedEnv e("DEEPSEEK_EFFORT", " high ");
  auto cfg = local(chat);
  // The empty effort makes the client read " high " from the environment, giving
  // "reasoning_effort":"high" in the body.
  cfg.effort = "";
  cfg.model = "deepseek-pro";
  cfg.web_tools = true;
  auto m = deepseek::New(cfg);

  std::vector<agent::Message> msgs(6);
  msgs[0] = {.role = "system", .text = "You are helpful."};
  msgs[1] = {.role = "user", .text = "hi <b>"};
  // Only image_data reaches the body; the images names ("att1", "a", "b") do not appear, and a
  // message with no text gets a content array of image parts alone.
  msgs[2] = {.role = "user", .images = {"att1"}, .image_data = {"data:image/png;base64,AAAA"}};
  msgs[3] = {.role = "user", .text = "both", .images = {"a", "b"}, .image_data = {"data:a", "data:b"}};
  // An assistant message with calls sends an empty content string, its reasoning as
  // reasoning_content and each call with its position as index.
  msgs[4].role = "assistant";
  msgs[4].reasoning = "thought";
  msgs[4].calls = {{"c1", "shell", Json::parse(R"({"command":"ls"})")},
                   {"c2", "read_file", Json::parse(R"({"path":"a"})")}};
  msgs[4].server = Json::parse(R"({"k":[1]})");
  msgs[5] = {.role = "tool", .text = "out", .call_id = "c1"};
  std::vector<agent::ToolSpec> specs = {
      {"shell", "Run", Json::parse(R"({"type":"object","properties":{"command":{"type":"string"}}})")},
      {"apply", "Apply", Json::parse(R"({"type":"object"})")}};

  auto got = run(*m, msgs, specs);
  ASSERT_EQ(got.err, nullptr) << base::Text(got.err);
  ASSERT_EQ(chat.Requests().size(), 1u);
  auto reqs = chat.Requests();
  const auto& req = reqs[0];
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(
      req.body,
      R"({"model":"deepseek-pro","messages":[)"
      R"({"role":"system","content":"You are helpful."},)"
      R"({"role":"user","content":"hi \u003cb\u003e"},)"
      R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]},)"
      R"({"role":"user","content":[{"type":"text","text":"both"},{"type":"image_url","image_url":{"url":"data:a"}},)"
      R"({"type":"image_url","image_url":{"url":"data:b"}}]},)"
      R"({"role":"assistant","content":"","reasoning_content":"thought","tool_calls":[)"
      R"({"index":0,"id":"c1","type":"function","function":{"name":"shell","arguments":"{\"command\":\"ls\"}"}},)"
      R"({"index":1,"id":"c2","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}],)"
      R"("server_tool_calls":{"k":[1]}},)"
      R"({"role":"tool","content":"out","tool_call_id":"c1"}],)"
      R"("stream":true,"stream_options":{"include_usage":true},"thinking":{"type":"enabled"},)"
      R"("reasoning_effort":"high","tools":[{"type":"deepseek_web_search"},{"type":"deepseek_read_url"},)"
      R"({"type":"function","function":{"name":"shell","description":"Run","parameters":)"
      R"({"type":"object","properties":{"command":{"type":"string"}}}}},)"
      R"({"type":"function","function":{"name":"apply","description":"Apply","parameters":{"type":"object"}}}]})");
}

// With no tool specs the body has no "tools" member, and a set token source is asked once for the
// request and wins over the API key.
TEST(DeepSeek, NoToolsMemberAndTokenCredential) {
  FakeChat chat;
  chat.Push(ChatScript().Text("ok"));
  auto cfg = local(chat);
  int asked = 0;
  cfg.token = [&](const base::Ctx&) -> base::Result<std::string> {
    ++asked;
    return std::string("tok-1");
  };
  auto m = deepseek::New(cfg);
  ASSERT_EQ(run(*m).err, nullptr);
  ASSERT_EQ(chat.Requests().size(), 1u);
  EXPECT_EQ(chat.Requests()[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(chat.Requests()[0].body,
            R"({"model":"deepseek-flash","messages":[{"role":"user","content":"hi"}],"stream":true,)"
            R"("stream_options":{"include_usage":true},"thinking":{"type":"enabled"},"reasoning_effort":"medium"})");
  EXPECT_EQ(asked, 1);

  // A failing token source sends nothing.
  auto signedOut = base::CodeError("signed_out");
  // When the token source fails, no request is sent (the count stays at 1) and the error wraps
  // ErrModel without taking on the token error's code.
  cfg.token = [&](const base::Ctx&) -> base::Result<std::string> { return signedOut; };
  auto failed = run(*deepseek::New(cfg));
  EXPECT_TRUE(base::Is(failed.err, ErrModel));
  EXPECT_EQ(base::CodeOf(failed.err), "");  // the token error's code does not become the model error's
  EXPECT_EQ(base::Text(failed.err), "model error: signed_out");
  EXPECT_EQ(chat.Requests().size(), 1u);

  // The credential never goes to a plain-http outside host.
  auto insecure = run(*deepseek::New({.base_url = "http://api.example.invalid", .api_key = "sk-secret"}));
  EXPECT_TRUE(base::Is(insecure.err, ErrModel));
  EXPECT_EQ(base::Text(insecure.err).find("sk-secret"), std::string::npos);
}

// Each case scripts the fake's answers; a 401 leads to at most one renewal and one more request,
// and a second 401 is reported, not renewed again.
TEST(DeepSeek, ARefusedTokenIsRenewedOnceAndTheRequestSentOnceMore) {
  const std::string kRefused = R"({"error":{"code":"unauthorized"}})";
  struct Case {
    const char* name;
    std::vector<ChatScript> answers;
    bool with_renew;
    bool renew_fails;
    size_t requests;  // reaching the service
    std::string err;  // "" for success
    bool signed_out = false;
  };
  // "renewed" sends tok-1 then tok-2 and succeeds; "refused again" ends after two requests with
  // the second 401; "renewal refused" sends one request and reports the renewal failure; "no
  // renewal" reports the first 401.
  std::vector<Case> cases = {
      {"renewed", {ChatScript::Status(401, kRefused), ChatScript().Text("ok")}, true, false, 2, ""},
      {"refused again",
       {ChatScript::Status(401, kRefused), ChatScript::Status(401, kRefused)},
       true,
       false,
       2,
       "model error: status 401: " + kRefused},
      {"renewal refused", {ChatScript::Status(401, kRefused)}, true, true, 1, "model error: signed_out", true},
      {"no renewal", {ChatScript::Status(401, kRefused)}, false, false, 1, "model error: status 401: " + kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChat chat;
    for (const auto& a : c.answers) chat.Push(a);
    auto cfg = local(chat);
    cfg.token = [](const base::Ctx&) -> base::Result<std::string> { return std::string("tok-1"); };
    std::vector<std::string> rejected;
    if (c.with_renew)
      cfg.renew = [&](const base::Ctx&, const std::string& old) -> base::Result<std::string> {
        rejected.push_back(old);
        if (c.renew_fails) return base::CodeError("signed_out");
        return std::string("tok-2");
      };
    auto got = run(*deepseek::New(cfg));
    EXPECT_EQ(base::Text(got.err), c.err);
    if (got.err) {
      EXPECT_TRUE(base::Is(got.err, ErrModel));
    }
    // Only a failed renewal makes the error match agent::ErrSignedOut, although the renew function
    // returned a plain coded error.
    EXPECT_EQ(base::Is(got.err, agent::ErrSignedOut), c.signed_out);
    EXPECT_EQ(base::CodeOf(got.err), "");
    if (!got.err) {
      EXPECT_EQ(got.chunks, std::vector<std::string>{"T:ok"});
    }
    auto reqs = chat.Requests();
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
    if (reqs.size() > 1) {
      EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-2");
      // The retried request repeats the first body unchanged; only the credential differs.
      EXPECT_EQ(reqs[1].body, reqs[0].body);
    }
    // The renew function is handed exactly the refused token, once, and never when it is not
    // configured.
    EXPECT_EQ(rejected, c.with_renew ? std::vector<std::string>{"tok-1"} : std::vector<std::string>{});
  }
}

// Comment and "event:" lines are skipped, lines that are not JSON or whose members have the wrong
// types are dropped whole (their "skipped" text never appears), and call deltas for interleaved
// indexes are joined per index.
TEST(DeepSeek, StreamDeliversPiecesThenCompleteCallsAndUsage) {
  FakeChat chat;
  chat.Push(ChatScript()
                .Raw(": keep-alive comment\n\nevent: message\n")
                .Data(R"({"model":"m","choices":[{"delta":{"reasoning_content":"think","content":"Hel"}}]})")
                .Text("lo")
                .CallDelta(1, "call_b", "read_file", "{\"path\":")
                .Data("{not json")
                .Data(R"({"choices":[{"delta":{"content":"skipped","tool_calls":[{"index":"zero"}]}}]})")
                .Data(R"({"usage":{"prompt_tokens":"many"},"choices":[{"delta":{"content":"skipped too"}}]})")
                .CallDelta(0, "call_a", "shell", "{\"comm")
                .Search("ws1", "weather",
                        {{"", "https://a.example", "sunny", "A", ""}, {"B", "https://b.example", "", "", ""}})
                .StepDone()
                .ServerRecord(Json::parse(R"([{"id":"ws1"}])"))
                .CallDelta(1, "", "", "\"a.txt\"}")
                .CallDelta(0, "", "", "and\":\"ls\"}")
                .CallDelta(2, "call_c", "bad", "not json at all")
                .CallDelta(3, "call_d", "empty", "  ")
                .Text("!")
                .Model("deepseek-flash-0601")
                .Usage(1000, 50, 300, 0, 20)
                .Raw("data:   [DONE]  \r\n\r\n")
                .Text("after done"));
  auto m = deepseek::New(local(chat));
  auto got = run(*m);
  ASSERT_EQ(got.err, nullptr) << base::Text(got.err);
  // Text, reasoning, hosted events and step ends arrive in stream order, while the server record,
  // the calls in index order and the usage come after the last text; "T:!" precedes "SR" though it
  // was sent later.
  std::vector<std::string> want = {
      "R:think",
      "T:Hel",
      "T:lo",
      "S:ws1,search,weather,,",
      "S:ws1,search,weather,,,done|https://a.example,https://a.example,sunny,A|B,https://b.example,,",
      "SD",
      "T:!",
      "SR:[{\"id\":\"ws1\"}]",
      "C:call_a,shell,{\"command\":\"ls\"}",
      "C:call_b,read_file,{\"path\":\"a.txt\"}",
      "C:call_c,bad,{}",
      "C:call_d,empty,{}",
      "U:deepseek-flash-0601,300,700,50,20",
  };
  EXPECT_EQ(got.chunks, want);
}

// A stream that ends without "[DONE]" still counts as a clean end, so its usage is delivered; CRLF
// line ends are accepted and a last line with no line feed is still parsed.
TEST(DeepSeek, StreamEndWithoutDoneAndCarriageReturns) {
  FakeChat chat;
  chat.Push(ChatScript().Raw("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n").Usage(10, 2).NoDone());
  chat.Push(
      ChatScript().Raw("data: {\"choices\":[{\"delta\":{\"content\":\"last\"}}]}").NoDone());  // no line feed at all
  auto m = deepseek::New(local(chat));
  auto a = run(*m);
  ASSERT_EQ(a.err, nullptr);
  // No model named in the stream, so usage reports the configured one; Usage(10, 2) gives hit 0,
  // miss 10 - 0 = 10, output 2.
  EXPECT_EQ(a.chunks, (std::vector<std::string>{"T:a", "U:deepseek-flash,0,10,2,0"}));
  auto b = run(*m);
  ASSERT_EQ(b.err, nullptr);
  EXPECT_EQ(b.chunks, (std::vector<std::string>{"T:last"}));
}

// Events without a call id, with an empty id, or of an unknown type give no chunk; a failed status
// marks the call both done and failed.
TEST(DeepSeek, HostedCallEvents) {
  FakeChat chat;
  chat.Push(ChatScript()
                .ServerEvent(Json::parse(R"({"type":"call_started","call":{"action":{"type":"search"}}})"))
                .ServerEvent(Json::parse(R"({"type":"call_started","call":{"id":""}})"))
                .ServerEvent(Json::parse(R"({"type":"unknown","call":{"id":"x"}})"))
                .ServerEvent(Json::parse(R"({"type":"call_completed","call":{"id":"r1","status":"failed",)"
                                         R"("action":{"type":"open","url":"https://x.example","pattern":"p"}}})"))
                .ServerEvent(Json::parse(R"({"type":"call_completed","call":{"id":"r2","status":"completed",)"
                                         R"("action":{"type":"open_page","url":"https://x.example"},)"
                                         R"("page":{"url":"https://y.example","title":null}}})")));
  auto got = run(*deepseek::New(local(chat)));
  ASSERT_EQ(got.err, nullptr);
  // For "open" the pattern fills the query slot; for "open_page" the page's url replaces the
  // action's, and a null title becomes empty.
  EXPECT_EQ(got.chunks, (std::vector<std::string>{"S:r1,open,p,https://x.example,,done,failed",
                                                  "S:r2,open_page,,https://y.example,,done"}));
}

// The miss figure is the provider's when nonzero, else prompt minus hit, floored at zero: 1000 -
// 300 = 700, 1000 - 1200 gives 0, and a given 800 stays 800.
TEST(DeepSeek, UsageCacheFigures) {
  struct Case {
    int64_t prompt, hit, miss, want_miss;
  } cases[] = {{1000, 300, 0, 700}, {1000, 1200, 0, 0}, {1000, 200, 800, 800}, {1000, 0, 1000, 1000}};
  for (const auto& tc : cases) {
    FakeChat chat;
    chat.Push(ChatScript().Usage(tc.prompt, 7, tc.hit, tc.miss));
    auto got = run(*deepseek::New(local(chat)));
    ASSERT_EQ(got.err, nullptr);
    EXPECT_EQ(got.chunks, (std::vector<std::string>{"U:deepseek-flash," + std::to_string(tc.hit) + "," +
                                                    std::to_string(tc.want_miss) + ",7,0"}))
        << tc.prompt << " " << tc.hit << " " << tc.miss;
  }
}

TEST(DeepSeek, ProviderFailuresWrapModelError) {
  FakeChat chat;
  // Three spaces, 600 'e' and 1500 'z': the reported message keeps 509 'e' and no leading space or
  // 'z', so long error bodies are cut.
  std::string big = "   " + std::string(600, 'e') + std::string(1500, 'z');
  chat.Push(ChatScript::Status(400, big));
  chat.Push(ChatScript::Status(400, R"({"error":{"message":"This model's maximum context length is 65536 tokens"}})"));
  // An error event mid-stream keeps the text already delivered but drops the call and usage, which
  // are sent only at a clean end.
  chat.Push(ChatScript().Text("partial").CallDelta(0, "c", "shell", "{}").Usage(5, 5).StreamError("overloaded"));
  chat.Push(ChatScript().Text("cut").Cut());
  // A single data line of 9 << 20 bytes (9,437,184) ends the stream with a read error.
  chat.Push(ChatScript().Raw("data: " + std::string(9 << 20, 'x')));
  auto m = deepseek::New(local(chat));

  auto tooBig = run(*m);
  EXPECT_EQ(base::Text(tooBig.err), "model error: status 400: " + std::string(509, 'e'));
  auto overflow = run(*m);
  EXPECT_NE(base::ToLowerASCII(base::Text(overflow.err)).find("maximum context"), std::string::npos);
  auto inStream = run(*m);
  EXPECT_EQ(base::Text(inStream.err), "model error: overloaded");
  EXPECT_EQ(inStream.chunks, (std::vector<std::string>{"T:partial"}));  // no calls, no usage
  auto cut = run(*m);
  EXPECT_TRUE(base::Text(cut.err).starts_with("model error: read stream: ")) << base::Text(cut.err);
  EXPECT_TRUE(base::Text(cut.err).ends_with(" <nil>")) << base::Text(cut.err);
  EXPECT_EQ(cut.chunks, (std::vector<std::string>{"T:cut"}));
  auto longLine = run(*m);
  EXPECT_TRUE(base::Text(longLine.err).starts_with("model error: read stream: ")) << base::Text(longLine.err);

  int port;
  {
    FakeChat gone;
    port = std::stoi(gone.URL().substr(gone.URL().rfind(':') + 1));
  }
  auto refused = run(*deepseek::New({.base_url = "http://127.0.0.1:" + std::to_string(port), .api_key = "k"}));
  EXPECT_TRUE(base::Text(refused.err).starts_with("model error: http: ")) << base::Text(refused.err);

  for (const auto& e : {tooBig.err, overflow.err, inStream.err, cut.err, longLine.err, refused.err})
    EXPECT_TRUE(base::Is(e, ErrModel)) << base::Text(e);
}

// The callback's error comes back as the very same error, and the stream stops after the first
// chunk, so neither the call nor the usage is delivered.
TEST(DeepSeek, CallbackErrorEndsTheStream) {
  FakeChat chat;
  chat.Push(ChatScript().Text("one").Text("two").Call(0, "c", "shell", Json::object()).Usage(1, 1));
  auto m = deepseek::New(local(chat));
  auto stop = base::NewError("enough");
  std::vector<std::string> seen;
  Error err = m->Stream(base::Background(), {{.role = "user", .text = "x"}}, {}, [&](const Chunk& c) {
    seen.push_back(describe(c));
    return stop;
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(seen, (std::vector<std::string>{"T:one"}));
}

// Round 0 cancels while the stream stalls after its first chunk; round 1 waits until the second
// request has reached the fake, which never answers with headers, and cancels there.
TEST(DeepSeek, InterruptEndsAStalledStreamAtOnce) {
  FakeChat chat;
  chat.Push(ChatScript().Reasoning("hmm").Stall().Text("never"));
  chat.Push(ChatScript::Hang());
  auto m = deepseek::New(local(chat));
  for (int round = 0; round < 2; ++round) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto started = base::NewSignal();
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread interrupter([&, cancel = cancel] {
      if (round == 0)
        started->Wait();
      else
        chat.WaitRequests(2);
      // The short sleep lets Stream block in its read before the cancel, so the test measures a
      // real interruption.
      std::this_thread::sleep_for(50ms);
      cancelledAt = std::chrono::steady_clock::now();
      cancel();
    });
    std::vector<std::string> seen;
    Error err = m->Stream(ctx, {{.role = "user", .text = "x"}}, {}, [&](const Chunk& c) {
      seen.push_back(describe(c));
      started->Fire();
      return Error();
    });
    auto end = std::chrono::steady_clock::now();
    interrupter.join();
    auto took = end - cancelledAt;
    // A cancelled context yields base::ErrCanceled itself, not wrapped in ErrModel, within one
    // second of the cancel.
    EXPECT_EQ(err, base::ErrCanceled) << base::Text(err);
    EXPECT_FALSE(base::Is(err, ErrModel));
    EXPECT_LT(took, 1s);
    EXPECT_EQ(seen, round == 0 ? std::vector<std::string>{"R:hmm"} : std::vector<std::string>{});
  }
}

// The first script never sends headers and trips the 200 ms header limit; the second pauses 100 ms
// twice, under the 300 ms idle limit, then stalls.
TEST(DeepSeek, HeaderAndIdleTimeouts) {
  FakeChat chat;
  chat.Push(ChatScript::Hang());
  chat.Push(ChatScript().Text("a").Pause(100ms).Text("b").Pause(100ms).Text("c").Stall());
  auto cfg = local(chat);
  cfg.header_timeout = 200ms;
  cfg.idle_timeout = 300ms;
  auto m = deepseek::New(cfg);

  auto noHead = run(*m);
  EXPECT_TRUE(base::Is(noHead.err, ErrModel));
  EXPECT_TRUE(base::Is(noHead.err, base::ErrHttpHeaderTimeout)) << base::Text(noHead.err);

  auto idle = run(*m);
  // The idle limit works by cancelling the read, so the text carries both the context cancellation
  // and the idle cause.
  EXPECT_EQ(base::Text(idle.err), "model error: read stream: context canceled stream idle timeout");
  EXPECT_TRUE(base::Is(idle.err, ErrModel));
  EXPECT_TRUE(base::Is(idle.err, deepseek::errIdleTimeout));
  EXPECT_EQ(idle.chunks, (std::vector<std::string>{"T:a", "T:b", "T:c"}));  // pauses shorter than the limit pass
}

// The idle clock counts only complete lines: 100 colons at 50 ms apart, about 5 s, arrive without
// a line feed and the 300 ms limit still trips, so "late" is never seen.
TEST(DeepSeek, BytesWithoutALineFeedDoNotKeepTheStreamAlive) {
  FakeChat chat;
  // A proxy trickling one byte every 50 ms for 5 s, far past the 300 ms limit.
  ChatScript trickle;
  trickle.Text("a");
  for (int i = 0; i < 100; ++i) trickle.Pause(50ms).Raw(":");
  trickle.Raw("\n").Text("late");
  chat.Push(trickle);
  auto cfg = local(chat);
  cfg.idle_timeout = 300ms;
  auto m = deepseek::New(cfg);
  auto got = run(*m);
  EXPECT_TRUE(base::Is(got.err, deepseek::errIdleTimeout)) << base::Text(got.err);
  EXPECT_EQ(got.chunks, (std::vector<std::string>{"T:a"}));
}

TEST(DeepSeek, ToolArgumentsGoBackAsTheModelWroteThem) {
  FakeChat chat;
  const std::string args = R"({ "n": 12345678901234567890123, "f": 1.0,  "s": "x" })";
  // The first nine characters end inside the "n" key, so the arguments must be joined as text
  // across deltas.
  chat.Push(ChatScript().CallDelta(0, "c1", "shell", args.substr(0, 9)).CallDelta(0, "", "", args.substr(9)));
  chat.Push(ChatScript().CallDelta(0, "c2", "shell", "not json"));
  chat.Push(ChatScript().Text("done"));
  auto m = deepseek::New(local(chat));
  std::vector<agent::Message> msgs = {{.role = "user", .text = "hi"}};
  // Two steps each append the assistant's call and a tool reply, so messages sit at user 0,
  // assistant 1, tool 2, assistant 3, tool 4 in the third request.
  for (int step = 0; step < 2; ++step) {
    agent::Message am{.role = "assistant"};
    ASSERT_EQ(m->Stream(base::Background(), msgs, {},
                        [&](const Chunk& c) {
                          if (c.call) am.calls.push_back(*c.call);
                          return Error();
                        }),
              nullptr);
    ASSERT_EQ(am.calls.size(), 1u);
    msgs.push_back(am);
    msgs.push_back({.role = "tool", .text = "ok", .call_id = am.calls[0].id});
  }
  run(*m, msgs);
  auto reqs = chat.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const Json& sent = reqs[2].json["messages"];
  // The arguments go back exactly as written, with the 23-digit integer, "1.0" and the spacing
  // intact, and unparseable ones go back as "{}".
  EXPECT_EQ(sent[1]["tool_calls"][0]["function"]["arguments"], args);
  EXPECT_EQ(sent[3]["tool_calls"][0]["function"]["arguments"], "{}");
}

// Outside hosts are reached through the process's proxies, so an https address asks the proxy for
// a tunnel to port 443; the proxy's 403 ends the stream with ErrModel.
TEST(DeepSeek, ProxyOfTheProcessExceptForLoopback) {
  pelmora::testing::HttpServer proxy;
  proxy.HandleAll([](const pelmora::testing::ServerRequest&, pelmora::testing::ResponseWriter& w) {
    w.Send(403, "no tunnels here", "text/plain");
  });
  // The process's proxies, as the program sets them from its environment at start.
  struct ScopedProxies {
    explicit ScopedProxies(base::ProxySettings p) { base::SetProxySettings(std::move(p)); }
    ~ScopedProxies() { base::SetProxySettings({}); }
  } proxies({.http = proxy.URL(), .https = proxy.URL()});

  // The provider's endpoint is reached through the proxy (a tunnel to its port 443).
  auto viaProxy = run(*deepseek::New({.base_url = "https://api.example.invalid", .api_key = "sk-test"}));
  EXPECT_TRUE(base::Is(viaProxy.err, ErrModel)) << base::Text(viaProxy.err);
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "api.example.invalid:443");

  // The fake service on the loopback address is reached directly.
  FakeChat chat;
  chat.Push(ChatScript().Text("direct"));
  auto direct = run(*deepseek::New(local(chat)));
  ASSERT_EQ(direct.err, nullptr) << base::Text(direct.err);
  EXPECT_EQ(direct.chunks, (std::vector<std::string>{"T:direct"}));
  // The loopback fake is reached directly: the proxy still has seen only the one tunnel request.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// Complete sends a non-streamed body with thinking disabled and max_tokens 40, and returns the
// answer text without trimming.
TEST(DeepSeek, CompleteSendsShortRequest) {
  FakeChat chat;
  chat.PushCompletion(ChatScript::Completion("  A title \n", 120, 6));
  chat.PushCompletion(ChatScript::CompletionBody(
      R"({"model":"deepseek-flash-x","choices":[],"usage":{"prompt_tokens":10,"completion_tokens":0,)"
      R"("prompt_cache_hit_tokens":4,"prompt_cache_miss_tokens":6}})"));
  chat.PushCompletion(ChatScript::CompletionBody("<html>oops</html>"));
  chat.PushCompletion(ChatScript::Status(503, "busy"));
  auto m = deepseek::New(local(chat));

  auto ok = m->Complete(base::Background(), "Title for: fix <the> bug");
  ASSERT_EQ(ok.err, nullptr) << base::Text(ok.err);
  EXPECT_EQ(ok.text, "  A title \n");
  EXPECT_EQ(ok.usage.model, "deepseek-flash");
  // Completion("  A title \n", 120, 6) has no cache hits, so all 120 prompt tokens count as
  // misses.
  EXPECT_EQ(ok.usage.cache_miss, 120);
  EXPECT_EQ(ok.usage.output, 6);
  ASSERT_EQ(chat.Requests().size(), 1u);
  EXPECT_FALSE(chat.Requests()[0].streamed);
  EXPECT_EQ(chat.Requests()[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(chat.Requests()[0].body,
            R"({"model":"deepseek-flash","messages":[{"role":"user","content":"Title for: fix \u003cthe\u003e bug"}],)"
            R"("thinking":{"type":"disabled"},"max_tokens":40})");

  // A reply with no choices is an error, yet its usage, including the model the reply named, is
  // still returned.
  auto none = m->Complete(base::Background(), "p");
  EXPECT_EQ(base::Text(none.err), "model error: no choices");
  EXPECT_EQ(none.usage.model, "deepseek-flash-x");
  EXPECT_EQ(none.usage.cache_hit, 4);
  EXPECT_EQ(none.usage.cache_miss, 6);

  // A body that is not JSON gives ErrModel and zero usage; a 503 gives a status error with its
  // body and empty text.
  auto garbage = m->Complete(base::Background(), "p");
  EXPECT_TRUE(base::Is(garbage.err, ErrModel));
  EXPECT_EQ(garbage.usage.cache_miss, 0);

  auto busy = m->Complete(base::Background(), "p");
  EXPECT_EQ(base::Text(busy.err), "model error: status 503: busy");
  EXPECT_TRUE(busy.text.empty());
}
