/*
 * Turns the events of a turn into console text for exec mode. PrintEvent picks a helper by event
 * type: streamed deltas pass through unchanged, item starts and completions go to started and
 * completed, and a finished turn goes to ended for its status and usage line. Events and item
 * types with nothing to show give an empty string, which the caller skips.
 */
#include "cmd/vusk/printer.h"

#include <cstdio>

namespace pelmora::vusk {

using agent::EventType;
using agent::ItemType;

namespace {

// Only reasoning, agent messages and commands print a header when they start; their text arrives
// later as deltas.
std::string started(const agent::Item& it) {
  switch (it.type) {
    case ItemType::Reasoning: return "\n[thinking] ";
    case ItemType::AgentMessage: return "\n";
    case ItemType::Command: return "\n$ " + it.command + "\n";
    case ItemType::UserMessage:
    case ItemType::FileChange:
    case ItemType::WebSearch:
    case ItemType::Compaction:
    case ItemType::Memory:
    case ItemType::Subagent:
    case ItemType::Artifact: return "";
  }
  return "";
}

std::string completed(const agent::Item& it) {
  std::string out;
  switch (it.type) {
    case ItemType::WebSearch:
      out = "\n[" + it.action + "] " + (it.query.empty() ? it.url : it.query) + "\n";
      for (const auto& r : it.results) out += "  - " + r.title + " " + r.url + "\n";
      break;
    case ItemType::FileChange:
      // The diff is appended as it is, so an empty diff (a deletion) prints only the header line.
      for (const auto& c : it.changes) out += "\n[" + c.kind + "] " + c.path + "\n" + c.diff;
      break;
    case ItemType::UserMessage:
    case ItemType::AgentMessage:
    case ItemType::Reasoning:
    case ItemType::Command:
    case ItemType::Compaction:
    case ItemType::Memory:
    case ItemType::Subagent:
    case ItemType::Artifact: break;
  }
  return out;
}

std::string ended(const agent::Turn& t) {
  // The status line always prints; the usage line follows only when the turn has usage.
  std::string out = "\n\n[" + ToWire(t.status) + "]\n";
  if (t.usage) {
    const auto& u = *t.usage;
    char buf[512];
    // The buffer starts with "] ", so prepending "[" and the model name gives "[deepseek-pro]
    // input 12000 ...".
    std::snprintf(buf, sizeof buf, "] input %lld (cached %lld) output %lld (reasoning %lld) = %.2f credits\n",
                  static_cast<long long>(u.input_tokens), static_cast<long long>(u.cached_tokens),
                  static_cast<long long>(u.output_tokens), static_cast<long long>(u.reasoning_tokens), u.credits);
    out += "[" + u.model + buf;
  }
  return out;
}

}  // namespace

std::string PrintEvent(const agent::Event& e) {
  switch (e.type) {
    // The delta text is returned unchanged and is never used as a format string, so "%" prints
    // literally.
    case EventType::ItemDelta: return e.delta;
    case EventType::ItemStarted: return e.item ? started(*e.item) : "";
    case EventType::ItemCompleted: return e.item ? completed(*e.item) : "";
    case EventType::TurnCompleted: return e.turn ? ended(*e.turn) : "";
    case EventType::TurnStarted: return "";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

}  // namespace pelmora::vusk
