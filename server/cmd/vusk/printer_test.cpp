/*
 * Checks PrintEvent against expected console text. Small helpers build items and events from their
 * wire type names. The first test runs a table of starts, completions, deltas and a silent event,
 * including cases that must print nothing. The second covers the end of a turn with and without
 * usage and the rounding of credits.
 */
#include "cmd/vusk/printer.h"

#include <gtest/gtest.h>

namespace pelmora::vusk {
namespace {

using agent::Event;
using agent::Item;

// The parsed type is dereferenced unchecked, so only valid wire names may be passed.
Event itemEvent(const std::string& type, Item it) {
  Event e;
  e.type = *agent::ParseEventType(type);
  e.item = std::move(it);
  return e;
}

Item item(const std::string& type) {
  Item it;
  it.type = *agent::ParseItemType(type);
  return it;
}

TEST(Printer, EventsAsConsoleText) {
  Item cmd = item("command");
  cmd.command = "npm test -- --watch=false";
  Item search = item("web_search");
  search.action = "search";
  search.query = "vite config";
  // Each result gives its title and URL first; the three empty fields are not printed.
  search.results = {{"Config", "https://vite.dev/config", "", "", ""}, {"Guide", "https://vite.dev/guide", "", "", ""}};
  Item opened = item("web_search");
  opened.action = "open_page";
  opened.url = "https://vite.dev/config";
  Item changes = item("file_change");
  // The aggregate order is path, kind, diff, while the printed header puts the kind first: "[add]
  // a.txt".
  changes.changes = {{"a.txt", "add", "@@ -0,0 +1 @@\n+a\n"}, {"b.txt", "delete", ""}};
  Event delta;
  delta.type = agent::EventType::ItemDelta;
  delta.field = "output";
  delta.delta = "50% done";  // printed as it is, never as a format
  Event other;
  other.type = agent::EventType::TurnStarted;

  struct Case {
    const char* name;
    Event e;
    std::string want;
  };
  std::vector<Case> cases = {
      {"delta", delta, "50% done"},
      {"reasoning starts", itemEvent("item.started", item("reasoning")), "\n[thinking] "},
      {"answer starts", itemEvent("item.started", item("agent_message")), "\n"},
      {"command starts", itemEvent("item.started", cmd), "\n$ npm test -- --watch=false\n"},
      {"command ends", itemEvent("item.completed", cmd), ""},
      {"search ends", itemEvent("item.completed", search),
       "\n[search] vite config\n  - Config https://vite.dev/config\n  - Guide https://vite.dev/guide\n"},
      {"page opened: its URL in place of the query", itemEvent("item.completed", opened),
       "\n[open_page] https://vite.dev/config\n"},
      {"search starts", itemEvent("item.started", search), ""},
      {"file changes", itemEvent("item.completed", changes), "\n[add] a.txt\n@@ -0,0 +1 @@\n+a\n\n[delete] b.txt\n"},
      {"user message", itemEvent("item.started", item("user_message")), ""},
      {"other event", other, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintEvent(c.e), c.want) << c.name;
}

TEST(Printer, TurnEndWithAndWithoutUsage) {
  Event e;
  e.type = agent::EventType::TurnCompleted;
  // A turn without usage prints only the status line, here "[failed]".
  e.turn = agent::Turn{};
  e.turn->status = agent::TurnStatus::Failed;
  EXPECT_EQ(PrintEvent(e), "\n\n[failed]\n");
  agent::Usage u;
  u.model = "deepseek-pro";
  u.input_tokens = 12000;
  u.cached_tokens = 8000;
  u.output_tokens = 345;
  u.reasoning_tokens = 120;
  // 1.005 is stored slightly below itself as a double, so two decimals give "1.00", not "1.01".
  u.credits = 1.005;
  e.turn->status = agent::TurnStatus::Completed;
  e.turn->usage = u;
  EXPECT_EQ(PrintEvent(e),
            "\n\n[completed]\n[deepseek-pro] input 12000 (cached 8000) output 345 (reasoning 120) = 1.00 credits\n");
  e.turn->usage->credits = 0.125;
  // 0.125 is an exact tie at two decimals; the test expects "0.12" and checks only that substring.
  EXPECT_NE(PrintEvent(e).find("= 0.12 credits\n"), std::string::npos);
}

}  // namespace
}  // namespace pelmora::vusk
