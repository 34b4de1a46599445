#include "lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::desktop {
namespace {

std::vector<std::string> feed(const std::vector<std::string>& chunks, std::string* pending = nullptr) {
  LineSplitter sp;
  std::vector<std::string> out;
  for (const auto& c : chunks)
    sp.Feed(c, [&](std::string_view raw) {
      if (auto l = AgentLine(std::string(raw))) out.push_back(*l);
    });
  if (pending) *pending = sp.Pending();
  return out;
}

TEST(Lines, ChunksBecomeTrimmedNonEmptyLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string pending;
  } cases[] = {
      {"crlf", {"a\r\n"}, {"a"}, ""},
      {"blank line", {"  \n"}, {}, ""},
      {"no line feed yet", {"x"}, {}, "x"},
      {"two in one chunk", {"one\ntwo\n"}, {"one", "two"}, ""},
      {"one in three chunks", {"{\"i", "d\":", "1}\n"}, {"{\"id\":1}"}, ""},
      {"rest waits", {"a\nb", "c\nd"}, {"a", "bc"}, "d"},
      {"unicode space trimmed", {"\xE3\x80\x80 x\xC2\xA0\t\xE2\x80\xA8\n"}, {"x"}, ""},
      {"inner space kept", {" a  b \n"}, {"a  b"}, ""},
      {"invalid byte replaced", {"a\xFFz\n"}, {"a\xEF\xBF\xBDz"}, ""},
      {"lone line feeds", {"\n\n\n"}, {}, ""},
      {"zero-width space is not white space", {"\xE2\x80\x8B\n"}, {"\xE2\x80\x8B"}, ""},
  };
  for (const auto& c : cases) {
    std::string pending;
    EXPECT_EQ(feed(c.chunks, &pending), c.lines) << c.name;
    EXPECT_EQ(pending, c.pending) << c.name;
  }
}

TEST(Lines, BytesSplitAnywhereGiveTheSameLines) {
  std::string stream = "{\"a\":\"\xE4\xBD\xA0\xE5\xA5\xBD\"}\r\n\n  {\"b\":2}\n";
  auto whole = feed({stream});
  ASSERT_EQ(whole.size(), 2u);
  for (size_t cut1 = 0; cut1 <= stream.size(); cut1++)
    for (size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 3)
      ASSERT_EQ(feed({stream.substr(0, cut1), stream.substr(cut1, cut2 - cut1), stream.substr(cut2)}), whole)
          << cut1 << " " << cut2;
}

TEST(Lines, LossyDecodingReplacesEachMaximalInvalidSequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE2\x82", R},  // truncated three-byte sequence: one replacement
      {"\xE2\x82z", R + "z"},
      {"\xFF\xFE", R + R},          // two bytes that never start a sequence
      {"\xED\xA0\x80", R + R + R},  // an encoded surrogate
      {"\xC0\xAF", R + R},          // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", R},
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeLossy(c.in), c.out) << c.in;
}

TEST(Lines, EndsTurnOnlyForTheTurnsEndEvent) {
  // As the server writes them.
  const std::string end =
      R"({"method":"event","params":{"seq":77,"turn_id":"01a28778-9937-7b63-8196-98d379e37e91","type":"turn.completed",)"
      R"("turn":{"id":"01a28778-9937-7b63-8196-98d379e37e91","status":"completed"}}})";
  struct Case {
    std::string line;
    bool ends;
  } cases[] = {
      {end, true},
      {R"({"method":"event","params":{"seq":3,"turn_id":"t1","type":"turn.started","turn":{"id":"t1"}}})", false},
      // The event's name inside an answer's text is escaped there.
      {R"({"method":"event","params":{"seq":9,"turn_id":"t1","type":"item.delta","text":"{\"type\":\"turn.completed\"}"}})",
       false},
      // A reply that holds a turn's records is not the event.
      {R"({"id":4,"result":{"events":[{"seq":77,"type":"turn.completed"}]}})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EndsTurn(c.line), c.ends) << c.line;
}

TEST(Lines, ExitCodeText) {
  EXPECT_EQ(ExitCodeText(0), "Some(0)");
  EXPECT_EQ(ExitCodeText(3), "Some(3)");
  EXPECT_EQ(ExitCodeText(std::nullopt), "None");
  EXPECT_EQ(TrimWhiteSpaceEnd("  err \r"), "  err");
}

}  // namespace
}  // namespace pelmora::desktop

namespace pelmora::desktop {
namespace {

// A long line arriving in pieces is handed to the page in the buffer it was
// collected in: no copy of it is made on the way.
TEST(Lines, LongLineIsNotCopied) {
  LineSplitter sp;
  const size_t size = size_t(4) << 20, piece = 64 * 1024;
  std::string body = "{\"result\":\"" + std::string(size - 14, 'x') + "\"}";
  std::string chunk;
  const char* collected = nullptr;
  std::vector<std::string> out;
  for (size_t off = 0; off < body.size(); off += piece) {
    chunk = body.substr(off, piece);
    if (off + piece >= body.size()) chunk += "\n";
    sp.Feed(chunk, [&](std::string&& raw) {
      collected = raw.data();
      if (auto l = AgentLine(std::move(raw))) out.push_back(std::move(*l));
    });
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], body);
  EXPECT_EQ(out[0].data(), collected);  // AgentLine kept the buffer
  EXPECT_TRUE(sp.Pending().empty());
  // Lines followed by more bytes are cut off the buffer; the rest waits.
  std::vector<std::string> two;
  sp.Feed(" a \nb", [&](std::string&& raw) {
    if (auto l = AgentLine(std::move(raw))) two.push_back(*l);
  });
  EXPECT_EQ(two, std::vector<std::string>{"a"});
  EXPECT_EQ(sp.Pending(), "b");
}

}  // namespace
}  // namespace pelmora::desktop
