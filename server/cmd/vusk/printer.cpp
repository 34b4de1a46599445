#include "cmd/vusk/printer.h"

#include <cstdio>

namespace pelmora::vusk {

std::string PrintEvent(const agent::Event& e) {
  if (e.Type == "item.delta") return e.Delta;
  if (e.Type == "item.started" && e.Item) {
    const auto& it = *e.Item;
    if (it.Type == "reasoning") return "\n[thinking] ";
    if (it.Type == "agent_message") return "\n";
    if (it.Type == "command") return "\n$ " + it.Command + "\n";
    return "";
  }
  if (e.Type == "item.completed" && e.Item) {
    const auto& it = *e.Item;
    std::string out;
    if (it.Type == "web_search") {
      out = "\n[" + it.Action + "] " + (it.Query.empty() ? it.URL : it.Query) + "\n";
      for (const auto& r : it.Results) out += "  - " + r.Title + " " + r.URL + "\n";
    } else if (it.Type == "file_change") {
      for (const auto& c : it.Changes) out += "\n[" + c.Kind + "] " + c.Path + "\n" + c.Diff;
    }
    return out;
  }
  if (e.Type == "turn.completed" && e.Turn) {
    std::string out = "\n\n[" + e.Turn->Status + "]\n";
    if (e.Turn->Usage) {
      const auto& u = *e.Turn->Usage;
      char buf[512];
      std::snprintf(buf, sizeof buf, "] input %lld (cached %lld) output %lld (reasoning %lld) = %.2f credits\n",
                    static_cast<long long>(u.InputTokens), static_cast<long long>(u.CachedTokens),
                    static_cast<long long>(u.OutputTokens), static_cast<long long>(u.ReasoningTokens), u.Credits);
      out += "[" + u.Model + buf;
    }
    return out;
  }
  return "";
}

}  // namespace pelmora::vusk
