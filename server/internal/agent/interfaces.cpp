/*
 * Defines the engine's error values and the shared helpers that sit on the Tools and Store
 * interfaces. These are sorted tool specs, a check that a turn is present and finished, closing
 * tool calls left unanswered, and the Store's default thread-list and history reads. Those
 * defaults build only on the virtual ListThreads and Messages, so any Store gets them for free.
 */
#include "agent/interfaces.h"

#include <algorithm>
#include <set>

#include "agent/json_text.h"

namespace pelmora::agent {

// The second argument is the wire code. ErrMemoryDisabled shares "not_found" with ErrNotFound.
const Error ErrThreadBusy = base::NewKindError("thread busy", "thread_busy");
const Error ErrInvalidRequest = base::NewKindError("invalid request", "invalid_request");
const Error ErrModel = base::NewError("model error");
const Error ErrSignedOut = base::NewError("signed out");
const Error ErrRateLimited = base::NewError("rate limited");
const Error ErrMemoryDisabled = base::NewKindError("memory disabled", "not_found");
const Error ErrNotFound = base::NewKindError("not found", "not_found");

std::vector<ToolSpec> Specs(const Tools& tools) {
  std::vector<ToolSpec> out;
  out.reserve(tools.size());
  for (const auto& [name, tool] : tools) out.push_back(tool->Spec());
  // Sorted by the spec's own name, not by the map's key order.
  std::sort(out.begin(), out.end(), [](const ToolSpec& a, const ToolSpec& b) { return a.name < b.name; });
  return out;
}

TurnPresence TurnState(Store& store, const std::string& user, const std::string& turnID) {
  // No event has a sequence number this high: the read returns none.
  EventsResult r = store.Events(user, turnID, int64_t(1) << 62);
  return {r.done, r.err};
}

// Only the last assistant message with calls is examined. For example, with calls c1 and c2
// followed by a tool answer for c1, one tool message for c2 is appended at the end.
std::vector<Message> closeCalls(std::vector<Message> msgs) {
  int last = -1;
  for (int i = static_cast<int>(msgs.size()) - 1; i >= 0; --i)
    if (IsWord(msgs[i].role, Role::Assistant) && !msgs[i].calls.empty()) {
      last = i;
      break;
    }
  if (last < 0) return msgs;
  std::set<std::string> answered;
  for (size_t i = last + 1; i < msgs.size(); ++i)
    if (IsWord(msgs[i].role, Role::Tool)) answered.insert(msgs[i].call_id);
  // A copy is needed because push_back into msgs may reallocate, which would invalidate a
  // reference into msgs[last].
  std::vector<ToolCall> calls = msgs[last].calls;
  for (const auto& c : calls)
    if (!answered.count(c.id)) {
      Message m;
      m.role = ToWire(Role::Tool);
      m.call_id = c.id;
      m.text = "interrupted by user";
      msgs.push_back(std::move(m));
    }
  return msgs;
}

Error Store::AppendThreadList(const std::string& user, std::string& out) {
  auto list = ListThreads(user);
  if (list.err) return list.err;
  // On a failed list, out is returned unchanged.
  JsonText::AppendList(out, list.value);
  return nullptr;
}

Result<std::vector<Message>> Store::History(const std::string& user, const std::string& threadID) {
  auto all = Messages(user, threadID);
  if (all.err) return all;
  // Scans backwards to the last compaction mark and keeps the mark itself. With marks at 2 and 5
  // of 8 messages, 5 to 7 remain.
  for (size_t i = all.value.size(); i-- > 0;)
    if (all.value[i].compacted) {
      all.value.erase(all.value.begin(), all.value.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  return all;
}

}  // namespace pelmora::agent
