#include "agent/interfaces.h"

#include <algorithm>
#include <set>

namespace pelmora::agent {

const Error ErrThreadBusy = base::NewKindError("thread busy", "thread_busy");
const Error ErrInvalidRequest = base::NewKindError("invalid request", "invalid_request");
const Error ErrModel = base::NewError("model error");
const Error ErrMemoryDisabled = base::NewKindError("memory disabled", "not_found");
const Error ErrNotFound = base::NewKindError("not found", "not_found");

std::vector<ToolSpec> Specs(const Tools& tools) {
  std::vector<ToolSpec> out;
  out.reserve(tools.size());
  for (const auto& [name, tool] : tools) out.push_back(tool->Spec());
  std::sort(out.begin(), out.end(), [](const ToolSpec& a, const ToolSpec& b) { return a.Name < b.Name; });
  return out;
}

std::vector<Message> closeCalls(std::vector<Message> msgs) {
  int last = -1;
  for (int i = static_cast<int>(msgs.size()) - 1; i >= 0; --i)
    if (msgs[i].Role == "assistant" && !msgs[i].Calls.empty()) {
      last = i;
      break;
    }
  if (last < 0) return msgs;
  std::set<std::string> answered;
  for (size_t i = last + 1; i < msgs.size(); ++i)
    if (msgs[i].Role == "tool") answered.insert(msgs[i].CallID);
  std::vector<ToolCall> calls = msgs[last].Calls;
  for (const auto& c : calls)
    if (!answered.count(c.ID)) {
      Message m;
      m.Role = "tool";
      m.CallID = c.ID;
      m.Text = "interrupted by user";
      msgs.push_back(std::move(m));
    }
  return msgs;
}

}  // namespace pelmora::agent
