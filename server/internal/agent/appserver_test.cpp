#include "agent/appserver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "agent/replay/replay.h"
#include "agent/storage/store.h"
#include "base/text.h"
#include "testing/eventually.h"
#include "testing/scripted_model.h"

using namespace pelmora;
using namespace pelmora::agent;
using namespace std::chrono_literals;

namespace {
// A line-protocol server over a scripted model whose output lines are collected.
struct Server {
  std::shared_ptr<pelmora::testing::ScriptedModel> model = std::make_shared<pelmora::testing::ScriptedModel>();
  std::shared_ptr<InMemoryStore> store = NewInMemoryStore();
  std::shared_ptr<Agent> agent;
  std::shared_ptr<AppServer> srv;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  explicit Server(bool partLines = false) {
    Options o;
    o.store = store;
    o.blobs = store;
    o.model = model;
    o.target = "local";
    agent = New(o);
    srv = std::make_shared<AppServer>(
        agent,
        [this](std::string_view l) {
          std::lock_guard g(mu);
          // With partLines, a line may come in parts: they are joined here.
          if (lines.empty() || lines.back().ends_with('\n'))
            lines.emplace_back(l);
          else
            lines.back() += l;
          cv.notify_all();
        },
        partLines);
  }
  // Sends one line and returns the reply line (without its line feed).
  std::string call(const std::string& line) {
    size_t before = count();
    srv->HandleLine(base::Background(), line);
    std::lock_guard g(mu);
    for (size_t i = before; i < lines.size(); ++i)
      if (!lines[i].starts_with("{\"method\":\"event\"")) return lines[i].substr(0, lines[i].size() - 1);
    return "";
  }
  size_t count() {
    std::lock_guard g(mu);
    return lines.size();
  }
  Json result(const std::string& line) { return base::Parse(call(line)).value["result"]; }
};
}  // namespace

TEST(AppServer, BadLinesAndIds) {
  Server s;
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"[1,2]", R"({"error":{"code":"invalid_request"},"id":null})"},
      {"not json", R"({"error":{"code":"invalid_request"},"id":null})"},
      {R"({"id":1,"method":"thread/list"} x)", R"({"error":{"code":"invalid_request"},"id":null})"},
      {R"({"id":1,"method":7})", R"({"error":{"code":"invalid_request"},"id":null})"},
      {R"({"id":"a","params":{}})", R"({"error":{"code":"invalid_request"},"id":"a"})"},
      {R"({"id":{"k":[1]},"method":"nope"})", R"({"error":{"code":"invalid_request"},"id":{"k":[1]}})"},
      {R"({"id":2,"method":"Thread/List"})", R"({"error":{"code":"invalid_request"},"id":2})"},
      {R"({"method":"thread/list"})", R"({"id":null,"result":{"threads":[]}})"},
      {R"({"id":3,"method":"thread/read","params":{"id":5}})", R"({"error":{"code":"invalid_request"},"id":3})"},
      {R"({"id":4,"method":"thread/read","params":{"id":"missing"}})", R"({"error":{"code":"not_found"},"id":4})"},
      {R"({"id":5,"method":"thread/agents","params":{"id":"missing"}})", R"({"id":5,"result":{"threads":[]}})"},
      {R"({"id":6,"method":"turn/subscribe","params":{"turn_id":"missing"}})",
       R"({"error":{"code":"not_found"},"id":6})"},
      {R"({"id":7,"method":"memory/bogus"})", R"({"error":{"code":"invalid_request"},"id":7})"},
      {R"({"id":8,"method":"project/create","params":{"name":"  "}})",
       R"({"error":{"code":"invalid_request"},"id":8})"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.call(c.line), c.reply) << c.line;
  size_t n = s.count();
  s.srv->HandleLine(base::Background(), "   \t ");
  EXPECT_EQ(s.count(), n);  // no answer for a blank line
}

// Every row checks the whole parameter record of its group, also members it does not read.
TEST(AppServer, RowsKeepTheirGroupsDecodingRules) {
  Server s;
  struct Case {
    std::string line, reply;
  } cases[] = {
      {R"({"id":1,"method":"thread/list","params":{"since":"x"}})", R"({"error":{"code":"invalid_request"},"id":1})"},
      {R"({"id":2,"method":"thread/list","params":{"other":5,"TITLE":"x"}})", R"({"id":2,"result":{"threads":[]}})"},
      {R"({"id":3,"method":"thread/list","params":[]})", R"({"error":{"code":"invalid_request"},"id":3})"},
      {R"({"id":4,"method":"memory/settings","params":{"since":"x"}})", R"({"error":{"code":"not_found"},"id":4})"},
      {R"({"id":5,"method":"memory/settings","params":{"path":5}})", R"({"error":{"code":"invalid_request"},"id":5})"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.call(c.line), c.reply) << c.line;
}

TEST(AppServer, IdsComeBackAsWrittenAndLoneSurrogatesDecode) {
  Server s;
  struct Case {
    std::string line, reply;
  } cases[] = {
      {R"({"id":-9223372036854775809,"method":"nope"})",
       R"({"error":{"code":"invalid_request"},"id":-9223372036854775809})"},
      {R"({"id":1.0,"method":"thread/list"})", R"({"id":1.0,"result":{"threads":[]}})"},
      {R"({"id":1e400,"method":"thread/list"})", R"({"id":1e400,"result":{"threads":[]}})"},
      {R"({"id":18446744073709551616,"method":"nope"})",
       R"({"error":{"code":"invalid_request"},"id":18446744073709551616})"},
      {R"({ "id" : [ 1 , 2.50 ] , "method" : "nope" })", R"({"error":{"code":"invalid_request"},"id":[1,2.50]})"},
      {R"({"id":"\ud800","method":"nope"})", "{\"error\":{\"code\":\"invalid_request\"},\"id\":\"\xEF\xBF\xBD\"}"},
      {"{\"id\":" + std::string(600, '[') + std::string(600, ']') + ",\"method\":\"nope\"}",
       R"({"error":{"code":"invalid_request"},"id":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.call(c.line), c.reply) << c.line;
  // Text cut in the middle of an emoji: a title with a lone high surrogate.
  Json th = s.result(R"({"id":1,"method":"thread/start","params":{"title":"smile \ud83d"}})");
  EXPECT_EQ(th["title"], "smile \xEF\xBF\xBD");
}

TEST(AppServer, ThreadAndProjectMethods) {
  Server s;
  Json th = s.result(R"({"id":1,"method":"thread/start","params":{"Title":"  Hello  ","extra":1}})");
  EXPECT_EQ(th["title"], "Hello");
  std::string id = th["id"];
  EXPECT_EQ(s.call(R"({"id":2,"method":"thread/rename","params":{"id":")" + id + R"(","title":"   "}})"),
            R"({"error":{"code":"invalid_request"},"id":2})");
  std::string long100;
  for (int i = 0; i < 100; ++i) long100 += "\xE4\xB8\xAD";
  EXPECT_EQ(s.call(R"({"id":3,"method":"thread/rename","params":{"id":")" + id + R"(","title":")" + long100 + "\"}}"),
            R"({"id":3,"result":{}})");
  EXPECT_EQ(base::RuneCount(s.store->Thread(kLocalUserID, id).value.title), 80u);

  Json p = s.result(R"({"id":4,"method":"project/create","params":{"name":"proj"}})");
  std::string pid = p["id"];
  EXPECT_EQ(p["role"], "owner");
  EXPECT_EQ(s.call(R"({"id":5,"method":"thread/move","params":{"id":")" + id + R"("}})"),
            R"({"error":{"code":"invalid_request"},"id":5})");
  EXPECT_EQ(s.call(R"({"id":6,"method":"thread/move","params":{"id":")" + id + R"(","project_id":null}})"),
            R"({"error":{"code":"invalid_request"},"id":6})");
  EXPECT_EQ(s.call(R"({"id":7,"method":"thread/move","params":{"id":")" + id + R"(","project_id":")" + pid + "\"}}"),
            R"({"id":7,"result":{}})");
  EXPECT_EQ(s.store->Thread(kLocalUserID, id).value.project_id, pid);
  EXPECT_EQ(s.call(R"({"id":8,"method":"thread/move","params":{"id":")" + id + R"(","project_id":""}})"),
            R"({"id":8,"result":{}})");
  EXPECT_EQ(s.store->Thread(kLocalUserID, id).value.project_id, "");
  EXPECT_EQ(s.call(R"({"id":9,"method":"thread/start","params":{"project_id":"nope"}})"),
            R"({"error":{"code":"not_found"},"id":9})");
  std::string name61(61, 'n');
  s.call(R"({"id":10,"method":"project/rename","params":{"id":")" + pid + R"(","name":")" + name61 + "\"}}");
  EXPECT_EQ(s.store->Project(kLocalUserID, pid).value.name.size(), 60u);
  EXPECT_EQ(s.result(R"({"id":11,"method":"project/list"})")["projects"].size(), 1u);
  EXPECT_EQ(s.call(R"({"id":12,"method":"thread/delete","params":{"id":")" + id + "\"}}"), R"({"id":12,"result":{}})");
  EXPECT_EQ(s.call(R"({"id":13,"method":"thread/delete","params":{"id":")" + id + "\"}}"),
            R"({"error":{"code":"not_found"},"id":13})");
}

TEST(AppServer, TurnStartBusyAndSubscribe) {
  Server s;
  auto gate = base::NewSignal();
  s.model->Add({{pelmora::testing::TextChunk("hi")}, nullptr, gate});
  std::string id = s.result(R"({"id":1,"method":"thread/start"})")["id"];
  Json turn = s.result(R"({"id":2,"method":"turn/start","params":{"id":")" + id + R"(","text":"go"}})");
  EXPECT_EQ(turn["status"], "running");
  EXPECT_EQ(s.call(R"({"id":3,"method":"turn/start","params":{"id":")" + id + R"(","text":"go"}})"),
            R"({"error":{"code":"thread_busy"},"id":3})");
  std::string tid = turn["id"];
  EXPECT_EQ(s.call(R"({"id":4,"method":"turn/subscribe","params":{"turn_id":")" + tid + R"(","since":2}})"),
            R"({"id":4,"result":{}})");
  gate->Fire();
  // The follower writes every event after seq 2 and stops with turn.completed.
  std::unique_lock l(s.mu);
  ASSERT_TRUE(s.cv.wait_for(
      l, 10s, [&] { return !s.lines.empty() && s.lines.back().find("turn.completed") != std::string::npos; }));
  std::vector<int64_t> seqs;
  for (const auto& line : s.lines)
    if (line.starts_with("{\"method\":\"event\"")) seqs.push_back(base::Parse(line).value["params"]["seq"]);
  ASSERT_FALSE(seqs.empty());
  EXPECT_EQ(seqs.front(), 3);
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  l.unlock();
  // Subscribing at the end of a finished turn writes nothing.
  int64_t last = seqs.back();
  size_t n = s.count();
  EXPECT_EQ(s.call(R"({"id":5,"method":"turn/subscribe","params":{"turn_id":")" + tid + R"(","since":)" +
                   std::to_string(last) + "}}"),
            R"({"id":5,"result":{}})");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(s.count(), n + 1);
}

TEST(AppServer, EscapesHtmlCharactersInReplies) {
  Server s;
  Json th = s.result(R"({"id":1,"method":"thread/start","params":{"title":"<b>&</b>"}})");
  std::string raw = s.call(R"({"id":2,"method":"thread/read","params":{"id":")" + std::string(th["id"]) + "\"}}");
  EXPECT_NE(raw.find(R"(\u003cb\u003e\u0026\u003c/b\u003e)"), std::string::npos);
}

// An event with an item's long text is the same line as the tree's
// encoding gives, whatever the text holds and whichever members its item has.
TEST(AppServer, EventLinesOfLongTextsAreTheTreesEncoding) {
  std::string text;
  while (text.size() < (200u << 10))
    text += "plain words \"quoted\" \\ <tag> & more\n\ttab \xE2\x80\xA8 caf\xC3\xA9 \xFF\x01 ";
  Item full;
  full.id = "item-1";
  full.turn_id = "turn-1";
  full.type = ItemType::Command;
  full.status = ItemStatus::Failed;
  full.command = "echo <x>";
  full.output = "out";
  full.exit_code = 1;
  full.changes = {FileChange{"a.txt", "add", "+a"}};
  struct Case {
    const char* name;
    Item item;
  } cases[] = {
      {"an answer", Item{.id = "item-2", .turn_id = "turn-1", .type = ItemType::AgentMessage}},
      {"members after the text", full},
      {"a short text", Item{.id = "item-3", .text = "short"}},
  };
  for (auto& c : cases) {
    if (std::string(c.name) != "a short text") c.item.text = text;
    Event e;
    e.seq = 7;
    e.turn_id = "turn-1";
    e.type = EventType::ItemCompleted;
    e.item = c.item;
    Json j = Json::object();
    j["method"] = "event";
    j["params"] = ToJSON(e);
    const std::string want = base::Encode(j) + "\n";
    EXPECT_EQ(EventLine(e), want) << c.name;
    // Written a part at a time (the file descriptor's way), the parts spell
    // the same line, and a long text is never in one of them whole.
    for (size_t part : {size_t{1}, size_t{1000}, size_t{1} << 20}) {
      std::string parts;
      size_t most = 0;
      WriteEventLine(e, part, [&](std::string_view p) {
        parts += p;
        most = std::max(most, p.size());
      });
      EXPECT_EQ(parts, want) << c.name << ", parts of " << part;
      if (part < text.size() && c.item.text.size() == text.size()) {
        EXPECT_LT(most, 8 * part + 1024) << c.name;
      }
    }
  }
}

namespace {
// A long text with every kind of character the writer treats apart: quotes,
// backslashes, control characters, < > &, U+2028, invalid bytes, and
// characters of two, three and four bytes.
std::string trickyText(size_t bytes) {
  std::string text;
  while (text.size() < bytes)
    text +=
        "say \"hi\" \\ <a href=x>&amp;</a>\n\t\x01\x1f caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 "
        "\xE2\x80\xA8 \xFF\xC3 \xE2\x82 ";
  return text;
}

// text cut into pieces of the sizes given, over and over, so that the cuts
// fall at every place inside the characters of several bytes.
std::vector<std::string> cut(const std::string& text, const std::vector<size_t>& sizes) {
  std::vector<std::string> pieces;
  for (size_t at = 0, k = 0; at < text.size(); ++k) {
    size_t n = std::min(sizes[k % sizes.size()], text.size() - at);
    pieces.push_back(text.substr(at, n));
    at += n;
  }
  return pieces;
}

// Equal bytes; else where they first differ (the texts are too long to print).
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at =
      std::mismatch(got.begin(), got.begin() + std::min(got.size(), want.size()), want.begin()).first - got.begin();
  return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size() << ", first difference at "
                                       << at << ": " << base::Encode(Json(got.substr(at, 24))) << " for "
                                       << base::Encode(Json(want.substr(at, 24)));
}

// The line of an event, from the tree's encoding.
std::string treeLineOf(const Event& e) {
  Json j = Json::object();
  j["method"] = "event";
  j["params"] = ToJSON(e);
  return base::Encode(j) + "\n";
}
}  // namespace

// An event whose item holds its text as the pieces it streamed in is the
// line of the joined text, byte for byte, however the pieces cut the
// characters (one byte each, inside characters of several bytes, empty
// pieces between), written whole or a part at a time.
TEST(AppServer, EventLinesOfStreamedTextsAreThoseOfTheJoinedText) {
  const std::string tricky = trickyText(96u << 10);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::string end = "";  // after the tricky text
  } cases[] = {
      {"one byte a piece", {1}},
      {"cuts everywhere", {1, 2, 3, 5, 7, 11, 13}},
      {"empty pieces between", {0, 3, 0, 0, 2, 1}},
      {"a few large pieces", {40000, 17, 30001}},
      {"one piece", {tricky.size()}},
      {"a character cut short by the end", {1, 2, 3}, "\xF0\x9F\x98"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = tricky + c.end;
    auto held = std::make_shared<StreamedText>();
    for (const auto& p : cut(text, c.sizes)) {
      Event d;
      d.type = EventType::ItemDelta;
      d.delta = p;
      held->deltas.push_back(std::make_shared<const Event>(std::move(d)));
      held->size += p.size();
    }
    Event e;
    e.seq = 9;
    e.turn_id = "turn-1";
    e.type = EventType::ItemCompleted;
    Item item{.id = "item-1", .turn_id = "turn-1", .type = ItemType::AgentMessage, .status = ItemStatus::Failed};
    item.streamed = held;
    e.item = item;
    Event joined = e;
    joined.item = Item{.id = "item-1",
                       .turn_id = "turn-1",
                       .type = ItemType::AgentMessage,
                       .status = ItemStatus::Failed,
                       .text = text};
    const std::string want = treeLineOf(joined);
    EXPECT_TRUE(sameBytes(treeLineOf(e), want));
    EXPECT_TRUE(sameBytes(EventLine(e), want));
    for (size_t part : {size_t{1}, size_t{3}, size_t{1000}, size_t{1} << 20}) {
      std::string parts;
      WriteEventLine(e, part, [&](std::string_view p) { parts += p; });
      EXPECT_TRUE(sameBytes(parts, want)) << "parts of " << part;
    }
  }
}

// Through the engine: an answer streamed in chunks that cut its characters,
// interrupted while its stream is held open, ends with the item.completed
// line of the joined text (the deltas' text), byte for byte, whether the
// line is written whole or in parts; the thread's next turn sends that text
// back to the model.
TEST(AppServer, AnInterruptedStreamedAnswerEndsWithTheLineOfItsWholeText) {
  const std::string text = trickyText(300u << 10);
  const std::vector<std::string> pieces = cut(text, {1, 2, 3, 5, 7, 11, 4096});
  for (bool partLines : {false, true}) {
    SCOPED_TRACE(partLines ? "in parts" : "whole");
    Server s(partLines);
    std::vector<Chunk> chunks;
    for (const auto& p : pieces) chunks.push_back(pelmora::testing::TextChunk(p));
    s.model->Add({std::move(chunks), nullptr, base::NewSignal()});  // then held open until interrupted
    std::string id = s.result(R"({"id":1,"method":"thread/start"})")["id"];
    std::string tid = s.result(R"({"id":2,"method":"turn/start","params":{"id":")" + id + R"(","text":"go"}})")["id"];
    s.call(R"({"id":3,"method":"turn/subscribe","params":{"turn_id":")" + tid + R"("}})");
    auto deltas = [&] {
      return std::count_if(s.lines.begin(), s.lines.end(),
                           [](const std::string& l) { return l.find(R"("type":"item.delta")") != std::string::npos; });
    };
    {
      std::unique_lock l(s.mu);
      ASSERT_TRUE(s.cv.wait_for(l, 60s, [&] { return deltas() == static_cast<std::ptrdiff_t>(pieces.size()); }));
    }
    s.call(R"({"id":4,"method":"turn/interrupt","params":{"turn_id":")" + tid + R"("}})");
    std::string line;
    {
      std::unique_lock l(s.mu);
      ASSERT_TRUE(s.cv.wait_for(
          l, 60s, [&] { return !s.lines.empty() && s.lines.back().find("turn.completed") != std::string::npos; }));
      for (const auto& l : s.lines)
        if (l.find(R"("type":"item.completed")") != std::string::npos && l.find("agent_message") != std::string::npos)
          line = l;
    }
    ASSERT_FALSE(line.empty());
    const Json got = base::Parse(line).value["params"];
    Event e;
    e.seq = got["seq"];
    e.turn_id = tid;
    e.type = EventType::ItemCompleted;
    e.item = Item{.id = got["item"]["id"],
                  .turn_id = tid,
                  .type = ItemType::AgentMessage,
                  .status = ItemStatus::Failed,
                  .text = text};
    EXPECT_TRUE(sameBytes(line, treeLineOf(e)));
    // Read again once the turn has ended, the item holds the same text.
    auto read = s.store->ReadThread(kLocalUserID, id);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read.value.turns.size(), 1u);
    bool found = false;
    for (const auto& it : read.value.turns[0].items)
      if (it.type == ItemType::AgentMessage) {
        found = true;
        EXPECT_TRUE(sameBytes(it.text, text));
      }
    EXPECT_TRUE(found);
    // The saved answer, read for the thread's next turn, is the same text.
    s.model->Add({{pelmora::testing::TextChunk("again")}, nullptr, nullptr});
    s.call(R"({"id":5,"method":"turn/start","params":{"id":")" + id + R"(","text":"more"}})");
    ASSERT_TRUE(pelmora::testing::Eventually([&] { return s.model->Requests().size() == 2; }));
    std::string sent;
    const auto requests = s.model->Requests();
    for (const auto& m : requests[1])
      if (IsWord(m.role, Role::Assistant)) sent = m.text;
    EXPECT_TRUE(sameBytes(sent, text));
    ASSERT_TRUE(pelmora::testing::Eventually([&] { return s.agent->tasks() == 0; }));
  }
}

TEST(AppServer, ServeSkipsOverlongLinesAndKeepsServing) {
  Server s;
  s.srv->max_line = 1024;  // the production limit is 4 MiB; the rule is the same
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    std::string ok = R"({"id":1,"method":"thread/list"})";
    std::string fits = R"({"id":2,"method":"thread/list","params":{"title":")";
    fits += std::string(1023 - fits.size() - 3, 'x') + "\"}}";  // 1023 bytes + line feed
    std::string big = fits + "y";
    std::string all = ok + "\n" + big + "\n" + fits + "\n" + "\n" + R"({"id":3,"method":"thread/list"})" + "\r";
    ::write(fds[1], all.data(), all.size());
    ::close(fds[1]);
  });
  EXPECT_FALSE(s.srv->Serve(base::Background(), fds[0]));
  writer.join();
  ::close(fds[0]);
  ASSERT_EQ(s.lines.size(), 4u);
  EXPECT_EQ(s.lines[0], "{\"id\":1,\"result\":{\"threads\":[]}}\n");
  EXPECT_EQ(s.lines[1], "{\"error\":{\"code\":\"invalid_request\"},\"id\":null}\n");
  EXPECT_EQ(s.lines[2], "{\"id\":2,\"result\":{\"threads\":[]}}\n");
  EXPECT_EQ(s.lines[3], "{\"id\":3,\"result\":{\"threads\":[]}}\n");
}
