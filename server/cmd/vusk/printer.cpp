#include "cmd/vusk/printer.h"

#include <cstdio>

namespace pelmora::vusk {

using agent::EventType;
using agent::ItemType;

namespace {

std::string started(const agent::Item& it) {
  switch (it.Type) {
    case ItemType::Reasoning: return "\n[thinking] ";
    case ItemType::AgentMessage: return "\n";
    case ItemType::Command: return "\n$ " + it.Command + "\n";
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
  switch (it.Type) {
    case ItemType::WebSearch:
      out = "\n[" + it.Action + "] " + (it.Query.empty() ? it.URL : it.Query) + "\n";
      for (const auto& r : it.Results) out += "  - " + r.Title + " " + r.URL + "\n";
      break;
    case ItemType::FileChange:
      for (const auto& c : it.Changes) out += "\n[" + c.Kind + "] " + c.Path + "\n" + c.Diff;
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
  std::string out = "\n\n[" + ToWire(t.Status) + "]\n";
  if (t.Usage) {
    const auto& u = *t.Usage;
    char buf[512];
    std::snprintf(buf, sizeof buf, "] input %lld (cached %lld) output %lld (reasoning %lld) = %.2f credits\n",
                  static_cast<long long>(u.InputTokens), static_cast<long long>(u.CachedTokens),
                  static_cast<long long>(u.OutputTokens), static_cast<long long>(u.ReasoningTokens), u.Credits);
    out += "[" + u.Model + buf;
  }
  return out;
}

}  // namespace

std::string PrintEvent(const agent::Event& e) {
  switch (e.Type) {
    case EventType::ItemDelta: return e.Delta;
    case EventType::ItemStarted: return e.Item ? started(*e.Item) : "";
    case EventType::ItemCompleted: return e.Item ? completed(*e.Item) : "";
    case EventType::TurnCompleted: return e.Turn ? ended(*e.Turn) : "";
    case EventType::TurnStarted: return "";
  }
  return "";
}

}  // namespace pelmora::vusk
