// The memory section of the system text.
#include "agent/memory/prompt.h"

#include <gtest/gtest.h>

#include "agent/engine.h"
#include "base/text.h"
#include "testing/memory_fakes.h"
#include "testing/scripted_model.h"

namespace pelmora::agent {
namespace {

using testing::Harness;

// Unlike countOf in prompt.cpp, this counts overlapping matches because the search advances by one
// byte. For "%s" the two counts agree.
size_t count(const std::string& s, const std::string& sub) {
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + 1)) ++n;
  return n;
}

// Pins the exact sizes and line layout of every text, so any change of wording must be mirrored
// here.
TEST(MemoryTextsTest, LengthsAndShape) {
  const std::string intro = kMemoryIntro;
  EXPECT_EQ(intro.size(), 1033u);
  auto lines = base::Split(intro, "\n");
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], "# Memory");
  EXPECT_TRUE(lines[2].starts_with("- /memories/user/ is about this user and applies everywhere"));
  EXPECT_TRUE(lines[3].starts_with("- /memories/project/ is about the current project only"));
  EXPECT_NE(lines[5].find("\"description: <when to read this>\""), std::string::npos);
  EXPECT_EQ(std::string(kMemoryNoProject).size(), 77u);
  EXPECT_EQ(std::string(kMemoryTeamNote).size(), 156u);
  EXPECT_EQ(std::string(kMemoryTruncated).size(), 72u);

  const std::string tmpl = kAutoMemoryTemplate;
  EXPECT_EQ(tmpl.size(), 987u);
  EXPECT_EQ(count(tmpl, "%s"), 3u);
  auto t = base::Split(tmpl, "\n");
  ASSERT_EQ(t.size(), 16u);
  EXPECT_EQ(t[4], "");
  EXPECT_EQ(t[5], "%s");
  EXPECT_EQ(t[6], "Exchange:");
  EXPECT_EQ(t[7], "USER: %s");
  EXPECT_EQ(t[9], "ASSISTANT: %s");
  EXPECT_EQ(t[11], "Reply with JSON only, no prose:");
  EXPECT_EQ(t[12], R"({"ops":[]})");
  EXPECT_EQ(t[14], R"({"scope":"user","op":"add","text":"- one concise line, in the user's language"})");
  EXPECT_EQ(
      t[15],
      R"({"scope":"user","op":"replace","old":"an exact existing line","new":"the corrected line, or empty to delete it"})");
}

// Covers the line cut (250 lines give 200 plus the marker), an exactly-200-line index left
// unmarked, and whitespace trimmed around the index.
TEST(MemoryTextsTest, IndexHead) {
  std::string lines250, lines200;
  for (int i = 1; i <= 250; ++i) lines250 += "- fact " + std::to_string(i) + "\n";
  for (int i = 1; i <= 200; ++i) lines200 += "- fact " + std::to_string(i) + "\n";
  const std::string trimmed200 = base::TrimSpace(lines200);
  EXPECT_EQ(indexHead(lines250), trimmed200 + kMemoryTruncated);
  EXPECT_EQ(indexHead(lines200), trimmed200);
  EXPECT_EQ(indexHead("  \n# M\n- a\n\n"), "# M\n- a");

  // 200 lines of 150 bytes in three-byte characters: cut at 25600 bytes or
  // just below, never inside a character.
  std::string line;
  for (int k = 0; k < 50; ++k) line += "\xe4\xb8\xad";  // U+4E2D
  std::string wide;
  // Each line is 150 bytes plus a newline, so 200 lines exceed 25600 bytes and the byte cut
  // applies. Because characters are three bytes, the cut may land just below the limit.
  for (int i = 0; i < 200; ++i) wide += line + "\n";
  std::string head = indexHead(wide);
  ASSERT_TRUE(head.ends_with(kMemoryTruncated));
  std::string body = head.substr(0, head.size() - std::string(kMemoryTruncated).size());
  EXPECT_LE(body.size(), 25600u);
  EXPECT_GT(body.size(), 25600u - 3);
  EXPECT_TRUE(base::ValidUTF8(body));
}

// The cases cover trimming, an empty description that suppresses the heading pass, a description
// past line nine, case sensitivity, a bare "#", and clipping to 160 characters.
TEST(MemoryTextsTest, Description) {
  const std::string long200(200, 'd');
  struct Case {
    std::string content, want;
  } cases[] = {
      {"# Title\n\n  description:   when testing  \nbody", "when testing"},
      {"description:\n# Heading", ""},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\ndescription: too late\n## Deep heading ##", "Deep heading ##"},
      {"plain\ntext", ""},
      {"Description: wrong case\n#", ""},
      {"description: " + long200, std::string(160, 'd')},
      {"# " + long200, std::string(160, 'd')},
  };
  for (const auto& c : cases) EXPECT_EQ(memoryDescription(c.content), c.want) << c.content;
}

class MemorySectionTest : public testing::MemoryEngineTest<testing::ScriptedModel> {
 protected:
  void Configure(Options& o) override {
    // A fixed base text means the memory section starts right after "BASE\n\n" in every expected
    // string.
    o.system = [](const Thread&) { return std::string("BASE"); };
  }
  void put(const MemoryKey& k, const std::string& name, const std::string& content) {
    ASSERT_EQ(bank->PutMemory(k, name, content, "user").err, nullptr);
  }
  // The system text the model got in a turn on the thread.
  std::string systemText(const Thread& th) {
    // Queues one plain reply, runs a turn on the thread, and returns the first message of the last
    // request when it is a system message, else "".
    model->AddText("ok");
    std::string tid = th.id;
    h->RunTurn("hello", "", &tid);
    auto reqs = model->Requests();
    if (reqs.empty() || reqs.back().empty() || reqs.back()[0].role != "system") return "";
    return reqs.back()[0].text;
  }
};

TEST_F(MemorySectionTest, EmptyMemoryWithoutProject) {
  // No project: the no-project note follows the intro and only the user scope is listed, with an
  // empty index.
  EXPECT_EQ(systemText(testing::NewTitledThread(*h->agent)),
            std::string("BASE\n\n") + kMemoryIntro + kMemoryNoProject +
                "\n\n## User memory\n/memories/user/MEMORY.md is empty.");
}

TEST_F(MemorySectionTest, IndexesAndTopicFiles) {
  std::string pid = store->Put(Project{.name = "p", .role = "owner"});
  put(user, "MEMORY.md", "\n# Memory\n- Prefers tabs\n\n");
  put(user, "a.md", "# A\nnotes\ndescription: when testing  \n");
  put(user, "b.md", "1\n2\n3\n4\n5\n6\n7\n8\n9\ndescription: late\n# B heading");
  put(user, "c.md", "no description");
  put(user, "d.md", "description: " + std::string(200, 'd'));
  put(MemoryKey{kLocalUserID, pid, ""}, "MEMORY.md", " \n\t\n");
  put(MemoryKey{kLocalUserID, pid, ""}, "arch.md", "description: the layout");
  put(MemoryKey{kLocalUserID, "other-project", ""}, "MEMORY.md", "not shown");

  // The project index is whitespace only and shows as empty, and another project's files never
  // appear. b.md falls back to its heading because its description is on the tenth line. "\n\n\n##
  // Project" comes from the newline after the topic list plus the next heading's "\n\n".
  EXPECT_EQ(systemText(testing::NewTitledThread(*h->agent, pid)),
            std::string("BASE\n\n") + kMemoryIntro +
                "\n\n## User memory\n"
                "<memory path=\"/memories/user/MEMORY.md\">\n# Memory\n- Prefers tabs\n</memory>\n"
                "Topic files (view when relevant):\n"
                "- /memories/user/a.md: when testing\n"
                "- /memories/user/b.md: B heading\n"
                "- /memories/user/c.md\n"
                "- /memories/user/d.md: " +
                std::string(160, 'd') +
                "\n\n\n## Project memory\n/memories/project/MEMORY.md is empty.\n"
                "Topic files (view when relevant):\n"
                "- /memories/project/arch.md: the layout");
}

TEST_F(MemorySectionTest, LongIndexIsTruncated) {
  std::string index;
  for (int i = 1; i <= 250; ++i) index += "- " + std::to_string(i) + "\n";
  put(user, "MEMORY.md", index);
  std::string sys = systemText(testing::NewTitledThread(*h->agent));
  EXPECT_NE(sys.find("\n- 200\n[index truncated; keep MEMORY.md short and move details to topic files]\n</memory>"),
            std::string::npos);
  EXPECT_EQ(sys.find("- 201"), std::string::npos);
}

TEST_F(MemorySectionTest, TeamProjectAddsTheTeamScope) {
  std::string tid = store->Put(Project{.name = "t", .workspace_id = "w9", .team = true, .role = "member"});
  put(MemoryKey{kLocalUserID, "", "w9"}, "MEMORY.md", "- team fact");
  // A team project gets the team note instead of the no-project note, and all three scopes in
  // order.
  EXPECT_EQ(systemText(testing::NewTitledThread(*h->agent, tid)),
            std::string("BASE\n\n") + kMemoryIntro + kMemoryTeamNote +
                "\n\n## User memory\n/memories/user/MEMORY.md is empty.\n"
                "\n\n## Project memory\n/memories/project/MEMORY.md is empty.\n"
                "\n\n## Team memory\n<memory path=\"/memories/team/MEMORY.md\">\n- team fact\n</memory>");
}

TEST_F(MemorySectionTest, InjectOffRemovesSectionAndTool) {
  // Injection off removes both the section and the tool, whatever the automatic switch says. A
  // scripted call to the memory tool is then answered as an unknown tool.
  ASSERT_EQ(bank->SetMemorySettings(kLocalUserID, MemorySettings{false, true}), nullptr);
  model->AddCall("c1", "memory", Json{{"command", "view"}, {"path", "/memories"}});
  EXPECT_EQ(systemText(testing::NewTitledThread(*h->agent)), "BASE");
  for (const auto& specs : model->SpecsSeen())
    for (const auto& s : specs) EXPECT_NE(s.name, "memory");
  auto reqs = model->Requests();
  std::string result;
  for (const auto& m : reqs.back())
    if (m.role == "tool") result = m.text;
  EXPECT_EQ(result, "unknown tool: memory");
}

// Without a bank and without a base system text, the request has no system message and no tool
// specs. Settle waits for the turn's background work to finish.
TEST(MemorySectionNoBank, NoSectionAndNoTool) {
  const int threadsBefore = testing::ThreadCount();
  auto model = std::make_shared<testing::ScriptedModel>();
  model->AddText("ok");
  Options o;
  o.model = model;
  Harness h(o);
  std::string tid = testing::NewTitledThread(*h.agent).id;
  h.RunTurn("hi", "", &tid);
  auto reqs = model->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs[0][0].role, "system");
  EXPECT_TRUE(model->SpecsSeen()[0].empty());
  EXPECT_TRUE(testing::Settle(h.agent, 1, std::chrono::seconds(20), threadsBefore));
}

}  // namespace
}  // namespace pelmora::agent
