/*
 * Unit tests for the base library: JSON writing and parsing, UTF-8 text helpers, RFC 3339 times,
 * UUIDs, error wrapping and codes, base64, contexts, signals, log lines and task groups. Most
 * tests run tables of cases and print the case on failure. The concurrency tests use short sleeps
 * and generous timeouts, so they check order and wakeups rather than exact timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/uuid.h"

using namespace pelmora::base;
using namespace std::chrono_literals;

TEST(Json, WriterEscapesAndKeepsOrder) {
  Json j = Json::object();
  j["z"] = "<a & b>\xE2\x80\xA8\xE2\x80\xA9";
  j["a"] = 1;
  j["bad"] = std::string("x\xFFy");
  j["nl"] = "line\nnext\t\"q\"\\";
  EXPECT_EQ(Encode(j),
            "{\"z\":\"\\u003ca \\u0026 b\\u003e\\u2028\\u2029\",\"a\":1,\"bad\":\"x\xEF\xBF\xBDy\","
            "\"nl\":\"line\\nnext\\t\\\"q\\\"\\\\\"}");
  // Every ASCII byte, in runs and alone, between long plain runs: the text
  // reads back as it was and no control byte goes out raw.
  std::string all(70000, 'p');
  // Each of the 128 ASCII values appears once alone and once as a run of three, with pp between,
  // so escapes land at many offsets.
  for (int c = 0; c < 128; ++c)
    all += std::string(1, static_cast<char>(c)) + "pp" + std::string(3, static_cast<char>(c));
  all += "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80" + std::string(70000, 'q');
  std::string enc = Encode(Json(all));
  // The compare is unsigned: every output byte, UTF-8 continuation bytes included, must be at
  // least 0x20.
  for (unsigned char c : enc) ASSERT_GE(c, 0x20);
  EXPECT_EQ(Parse(enc).value, Json(all));
}

// AppendEscaped writes text from at up to the given end and returns where it stopped. The loop
// chains calls at each part size, and the joined output must equal one AppendQuoted of the whole
// text.
TEST(Json, AStringWrittenInPartsIsTheWholeEncoding) {
  // Escapes and multi-byte characters on both sides of 16-byte blocks, bad
  // and cut UTF-8, a character cut by every part boundary.
  std::string text = std::string(40, 'a') + "\"\\<>&\n\x01" + std::string(13, 'b') + "\xC3\xA9\xE4\xB8\xAD" +
                     "\xF0\x9F\x98\x80\xE2\x80\xA8x\xFFy\xE4\xB8" + std::string(33, 'c') + "\xF0\x9F" + "z\x7F" +
                     std::string(100, '\xC3') + std::string(20, 'd') + "\xE2\x80\xA9";
  std::string whole;
  AppendQuoted(whole, text);
  for (size_t part : {1, 2, 3, 5, 15, 16, 17, 64, 1000}) {
    std::string out = "\"";
    for (size_t at = 0; at < text.size();) {
      size_t next = AppendEscaped(out, text, at, at + part);
      ASSERT_GT(next, at) << part;
      // A part may end inside a character, so the writer may run up to three bytes past it. With
      // part 1 the bound is at+4, which is enough for a four-byte character.
      ASSERT_LE(next, std::max(at + part + 3, at + 4)) << part;  // at most a character past the part
      at = next;
    }
    out += "\"";
    EXPECT_EQ(out, whole) << part;
  }
}

// Each double is written in its shortest form: 2.007 stays 2.007, 1e21 becomes 1e+21, and an
// integral value such as 100 has no fraction.
TEST(Json, FloatsAreShortest) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},        {1, "1"},       {2.007, "2.007"},
               {0.1, "0.1"},    {100, "100"},   {1e-7, "1e-7"},
               {1e21, "1e+21"}, {-0.5, "-0.5"}, {123456789.25, "123456789.25"}};
  for (auto& c : cases) EXPECT_EQ(Encode(Json(c.v)), c.want) << c.v;
}

TEST(Json, ReaderRules) {
  auto j = Parse(R"({"Title":"x","n":1.5,"k":3,"nul":null,"list":["a","b"]})").value;
  std::string title = "keep", nul = "keep";
  int64_t k = 0, n = 0;
  std::vector<std::string> list;
  JsonReader r(j);
  // Str finds "title" under the key "Title", so lookups ignore case. A null member leaves nul at
  // "keep".
  r.Str("title", title).Int("k", k).Str("nul", nul).StrList("list", list);
  EXPECT_FALSE(r.err());
  EXPECT_EQ(title, "x");
  EXPECT_EQ(nul, "keep");
  EXPECT_EQ(k, 3);
  EXPECT_EQ(list.size(), 2u);
  JsonReader r2(j);
  // 1.5 is not an integer, so Int sets the reader's error.
  r2.Int("n", n);
  EXPECT_TRUE(r2.err());
  // Text after the value is refused.
  EXPECT_TRUE(Parse("{} x").err);
  EXPECT_TRUE(Parse("{\"a\":1}").ok());
  // CheckKnown tests true while a member (list) is not among the names, and false once LIST is
  // added, so names match regardless of case.
  EXPECT_TRUE(CheckKnown(j, {"title", "n", "k", "nul"}));
  EXPECT_FALSE(CheckKnown(j, {"title", "n", "k", "nul", "LIST"}));
}

TEST(Json, NestingIsLimitedWhileParsing) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
  };
  // Exactly kMaxJsonDepth levels parse; one more is refused.
  EXPECT_TRUE(Parse(nested(kMaxJsonDepth, '[', ']')).ok());
  EXPECT_TRUE(Parse(nested(kMaxJsonDepth + 1, '[', ']')).err);
  // 70,000 levels: refused, not parsed, copied or freed recursively.
  EXPECT_TRUE(Parse(nested(70000, '[', ']')).err);
  // The same refusal applies to objects nested 70,000 deep.
  std::string objects;
  for (int i = 0; i < 70000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(70000, '}');
  EXPECT_TRUE(Parse(objects).err);
  // Brackets inside strings are text.
  EXPECT_TRUE(Parse("\"" + std::string(100000, '[') + "\"").ok());
}

// A lone high or low surrogate escape becomes U+FFFD, and the hex digits may be upper case.
TEST(Json, LoneSurrogatesBecomeReplacementCharacters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"("a\ud800")", "a\xEF\xBF\xBD"},
      {R"("\udc00b")",
       "\xEF\xBF\xBD"
       "b"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                    // a pair stays one character
      {R"("\ud800\ud800\ude00")", "\xEF\xBF\xBD\xF0\x90\x88\x80"},  // a lone high before a pair
      {R"("\uD800x")", "\xEF\xBF\xBDx"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r.value.get<std::string>(), c.want) << c.in;
  }
}

TEST(Json, RawMemberKeepsItsText) {
  struct Case {
    const char* line;
    const char* raw;
  } cases[] = {
      {R"({"id":-9223372036854775809})", "-9223372036854775809"},
      {R"({"id":1.0})", "1.0"},
      {R"({"id":1e400,"x":2})", "1e400"},
      {R"({"id":12345678901234567890123})", "12345678901234567890123"},
      {R"({ "id" : [ 1 , { "k" : 2.50 } ] })", R"([1,{"k":2.50}])"},
      {R"({"id":"a<b \u0041"})", R"("a\u003cb A")"},
      {R"({"x":{"id":5},"ID":7})", "7"},
      {R"({"ID":7,"id":8})", "8"},
      {R"({"x":1})", "null"},
      {R"({"id":null})", "null"},
  };
  // Keys match regardless of case, and only at the top level. With several matches the last wins
  // (ID 7 then id 8 gives 8), and a missing member reads as null.
  for (const auto& c : cases) {
    std::string raw;
    auto r = ParseKeepingRaw(c.line, "id", &raw);
    ASSERT_TRUE(r.ok()) << c.line;
    EXPECT_EQ(raw, c.raw) << c.line;
  }
  std::string raw;
  // The raw text is still checked: a bad token fails the whole parse.
  EXPECT_TRUE(ParseKeepingRaw(R"({"id":1e400 x})", "id", &raw).err);
  EXPECT_TRUE(ParseKeepingRaw(R"({"id":abc})", "id", &raw).err);
  EXPECT_TRUE(ParseKeepingRaw(R"({"id":[[[1]]]})", "id", &raw).ok());
}

// A NUL byte ends no text early: wherever it stands, the text is refused.
TEST(Json, NulByteIsNeverTheEndOfTheText) {
  using namespace std::string_literals;
  // The NUL stands after a complete value, between two values, at the very end, inside a string,
  // first, and inside an array.
  for (const std::string& text : {"{\"id\":2}\0garbage"s, "{\"id\":7}\0{\"id\":8}"s, "{\"id\":2}\0"s,
                                  "{\"a\":\"x\0y\"}"s, "\0{}"s, "[1,\0 2]"s}) {
    SCOPED_TRACE(testing::PrintToString(text));
    std::string raw;
    EXPECT_TRUE(Parse(text).err);
    EXPECT_TRUE(ParseKeepingRaw(text, "id", &raw).err);
  }
}

TEST(Text, ClipAndTrim) {
  std::string t80;
  for (int i = 0; i < 79; ++i) t80 += "a";
  std::string t81 = t80 + "\xC3\xA9" + "\xE4\xB8\xAD";
  // t81 has 79 ASCII letters and two multi-byte characters, 81 runes in all. Clipping to 80 counts
  // runes, not bytes, and keeps the first multi-byte character.
  EXPECT_EQ(RuneCount(clip(t81, 80)), 80u);
  EXPECT_EQ(clip(t81, 80), t80 + "\xC3\xA9");
  std::string bad = "ab\xFF";
  EXPECT_EQ(clip(bad, 10), bad);
  EXPECT_EQ(clip(bad, 3), bad);  // exactly n runes: unchanged, the bad byte too
  // Cut, the kept part is re-encoded: a bad byte in it becomes U+FFFD.
  EXPECT_EQ(clip("a\xFF"
                 "bcd",
                 3),
            "a\xEF\xBF\xBD"
            "b");
  // When cutting, a trailing incomplete sequence is dropped, leaving one whole character.
  EXPECT_EQ(clip("\xE4\xB8\xAD\xE4\xB8", 1), "\xE4\xB8\xAD");
  EXPECT_EQ(clip("abc", 0), "");
  // Multi-byte Unicode spaces are trimmed as well as ASCII ones.
  EXPECT_EQ(TrimSpace("\xE3\x80\x80 hi \n\xC2\xA0"), "hi");
  EXPECT_EQ(TrimSpace("   "), "");
  // A run of bad bytes becomes a single ?: the two bad bytes after a give one ?, and the single
  // bad byte after b gives another.
  EXPECT_EQ(QuestionInvalidUTF8("a\xFF\xFE"
                                "b\xFF"),
            "a?b?");
  EXPECT_TRUE(IsHan(U'中'));
  EXPECT_FALSE(IsHan(U'a'));
}

TEST(Time, RFC3339) {
  Time t = Time(std::chrono::seconds(1700000000));
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  // Fractions drop trailing zeros, so 120 ms is written .12. A single nanosecond needs all nine
  // digits.
  EXPECT_EQ(FormatRFC3339(t + 120ms), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339(t + 1ns), "2023-11-14T22:13:20.000000001Z");
  // The +08:00 offset is applied, so this names the same instant as t + 120 ms.
  auto p = ParseRFC3339("2023-11-15T06:13:20.12+08:00");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, t + 120ms);
  // Without the T separator and a zone, the text is refused.
  EXPECT_FALSE(ParseRFC3339("2023-11-15 06:13:20"));
}

TEST(UUID, Version7AndOrder) {
  std::string a = NewID();
  std::this_thread::sleep_for(2ms);
  std::string b = NewID();
  ASSERT_EQ(a.size(), 36u);
  // Standard UUID layout: position 14 holds the version digit, and position 19 the variant, one of
  // 8, 9, a or b.
  EXPECT_EQ(a[14], '7');
  EXPECT_TRUE(std::string("89ab").find(a[19]) != std::string::npos);
  // IDs made 2 ms apart sort in creation order as strings.
  EXPECT_LT(a, b);
}

TEST(Errors, WrapAndIs) {
  Error sentinel = NewError("model error");
  // WrapText changes the text but keeps the sentinel in the chain; Wrap adds a prefix.
  Error e = WrapText(sentinel, "model error: status 400");
  Error outer = Wrap(e, "step");
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_EQ(Text(outer), "step: model error: status 400");
  // Is compares identity: a second error with the same text does not match.
  EXPECT_FALSE(Is(NewError("model error"), sentinel));
  // The code set by CodeError is found through a Wrap.
  EXPECT_EQ(CodeOf(Wrap(CodeError("outside_folder"), "x")), "outside_folder");
}

TEST(Errors, CodeCarriedThroughTheChain) {
  Error busy = NewKindError("thread busy", "thread_busy");
  struct Case {
    const char* name;
    Error err;
    std::string code;
  } cases[] = {
      {"success", nullptr, ""},
      {"plain", NewError("boom"), ""},
      {"sentinel", busy, "thread_busy"},
      {"wrapped sentinel", Wrap(WrapText(busy, "x"), "y"), "thread_busy"},
      {"own code", CodeError("too_large"), "too_large"},
      {"own code before a sentinel's", Join(busy, CodeError("signed_out"), "both"), "signed_out"},
  };
  // code() walks the chain. A sentinel's kind counts, but an error's own code wins over it, as the
  // Join case shows.
  for (const auto& c : cases) EXPECT_EQ(c.err.code(), c.code) << c.name;
  Error none = nullptr;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none == nullptr);
  EXPECT_EQ(Text(none), "");
}

TEST(Text, Base64) {
  // RFC 4648 test vectors, plus bytes that use the last two letters of the alphabet.
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) EXPECT_EQ(Base64(c.in), c.out) << c.in;
}

TEST(Context, CancelPropagatesAndWakes) {
  auto [parent, cancel] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  // WithValue keys by a pointer, here the address of typeid(int).
  auto valued = WithValue(child, &typeid(int), 42);
  EXPECT_FALSE(valued->IsDone());
  EXPECT_EQ(std::any_cast<int>(*valued->Value(&typeid(int))), 42);
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  // Cancelling the parent about 20 ms in wakes the grandchild's Sleep long before its 10 s.
  EXPECT_EQ(valued->Sleep(10s), ErrCanceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(Is(child->Err(), ErrCanceled));
  auto [tctx, tcancel] = WithTimeout(Background(), 10ms);
  EXPECT_EQ(tctx->Sleep(10s), ErrDeadlineExceeded);
  auto [cc, causeCancel] = WithCancelCause(Background());
  Error why = NewError("why");
  causeCancel(why);
  // Err stays ErrCanceled, while the given cause is kept apart and read through Cause.
  EXPECT_EQ(cc->Err(), ErrCanceled);
  EXPECT_EQ(cc->Cause(), why);
}

TEST(Signal, WaitAny) {
  auto a = NewSignal(), b = NewSignal();
  std::thread t([b] {
    std::this_thread::sleep_for(10ms);
    b->Fire();
  });
  // WaitAny returns the index of the signal that fired, here b at 1.
  EXPECT_EQ(WaitAny({a, b}), 1);
  t.join();
  // -1 means the timeout passed first.
  EXPECT_EQ(WaitAny({a}, 5ms), -1);
  // An already fired signal answers without waiting, by its position in the list: 1 here, and 0
  // when b comes first.
  EXPECT_EQ(WaitAny({a, b}, 5ms), 1);  // already fired
  EXPECT_EQ(WaitAny({b, a}, 5ms), 0);

  // Many waiters on one signal, each also watching a signal of its own: one
  // fire wakes them all, and firing a waiter's own signal wakes just that one.
  auto shared = NewSignal();
  std::vector<SignalPtr> own;
  for (int i = 0; i < 16; ++i) own.push_back(NewSignal());
  std::vector<int> got(16, -2);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 16; ++i) waiters.emplace_back([&, i] { got[i] = WaitAny({shared, own[i]}, 10s); });
  // Only waiter 3 wakes; the others keep waiting until shared fires.
  own[3]->Fire();
  waiters[3].join();
  EXPECT_EQ(got[3], 1);
  shared->Fire();
  for (int i = 0; i < 16; ++i)
    if (i != 3) waiters[i].join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i == 3 ? 1 : 0) << i;
}

TEST(Log, RecordFormat) {
  // Values with spaces are quoted, bare words are not, and the level is written in upper case.
  EXPECT_EQ(FormatRecord("T", Level::Error, "agent append", {{"turn", "t1"}, {"err", "not found"}}),
            "time=T level=ERROR msg=\"agent append\" turn=t1 err=\"not found\"");
}

TEST(TaskGroup, OwnsItsTasksUntilShutdown) {
  std::vector<std::string> logged;
  std::mutex logMu;
  // Captures log lines, to check that only the throwing task logs.
  SetLogSink([&](const std::string& line) {
    std::lock_guard g(logMu);
    logged.push_back(line);
  });
  {
    TaskGroup g;
    std::atomic<int> ran{0};
    // Tasks end on their own, throw, or run until the root is cancelled; a task may start another.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(g.Spawn("quick", [&] { ++ran; }));
    // The exception is caught and logged, and the group carries on.
    ASSERT_TRUE(g.Spawn("thrower", [] { throw std::runtime_error("boom"); }));
    // A task may Spawn another. Wait also waits for the child, so ran reaches 9.
    ASSERT_TRUE(g.Spawn("parent", [&] { g.Spawn("child", [&] { ++ran; }); }));
    EXPECT_TRUE(g.Wait(10s));
    EXPECT_EQ(ran, 9);
    EXPECT_EQ(g.Running(), 0);
    auto root = g.Root();
    ASSERT_TRUE(g.Spawn("until cancelled", [root] { root->Done()->Wait(); }));
    auto stuck = NewSignal();
    ASSERT_TRUE(g.Spawn("stuck", [stuck] { stuck->Wait(); }));
    // Two tasks remain, so Wait times out and returns false.
    EXPECT_FALSE(g.Wait(20ms));
    // Shutdown cancels the root: only the task that ignores it is named.
    EXPECT_EQ(g.Shutdown(2s), std::vector<std::string>{"stuck"});
    EXPECT_TRUE(root->IsDone());
    // After Shutdown, Spawn refuses new tasks.
    EXPECT_FALSE(g.Spawn("late", [] {}));
    stuck->Fire();
    // The group still tracks stuck, so once it is fired Wait sees it finish.
    EXPECT_TRUE(g.Wait(10s));
  }
  SetLogSink(nullptr);
  // Exactly one line, from the thrower.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("msg=task task=thrower"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("boom"), std::string::npos) << logged[0];
}

TEST(TaskGroup, LastOwnerMayLetGoOnItsOwnTask) {
  auto g = std::make_shared<TaskGroup>();
  auto done = NewSignal();
  std::weak_ptr<TaskGroup> weak = g;
  // After g is reset, this task holds the last shared_ptr, so dropping it destroys the group on
  // its own task.
  ASSERT_TRUE(g->Spawn("owner", [keep = g, done]() mutable {
    keep.reset();  // the group is destroyed here, on its own task
    done->Fire();
  }));
  g.reset();
  EXPECT_TRUE(done->WaitFor(10s));
  // No other owner remains.
  EXPECT_TRUE(weak.expired());
}
