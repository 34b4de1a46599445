#include "agent/records.h"

#include "agent/fields.h"

namespace pelmora::agent {

namespace {

// The wire word of each enumerator; null past the last one, so that the
// parsers below walk the same switch and -Wswitch checks every case.
const std::string* word(TurnStatus s) {
  static const std::string w[] = {"running", "completed", "interrupted", "failed"};
  switch (s) {
    case TurnStatus::Running: return &w[0];
    case TurnStatus::Completed: return &w[1];
    case TurnStatus::Interrupted: return &w[2];
    case TurnStatus::Failed: return &w[3];
  }
  return nullptr;
}

const std::string* word(ItemStatus s) {
  static const std::string w[] = {"in_progress", "completed", "failed"};
  switch (s) {
    case ItemStatus::InProgress: return &w[0];
    case ItemStatus::Completed: return &w[1];
    case ItemStatus::Failed: return &w[2];
  }
  return nullptr;
}

const std::string* word(ItemType t) {
  static const std::string w[] = {"user_message", "agent_message", "reasoning", "command",  "file_change",
                                  "web_search",   "compaction",    "memory",    "subagent", "artifact"};
  switch (t) {
    case ItemType::UserMessage: return &w[0];
    case ItemType::AgentMessage: return &w[1];
    case ItemType::Reasoning: return &w[2];
    case ItemType::Command: return &w[3];
    case ItemType::FileChange: return &w[4];
    case ItemType::WebSearch: return &w[5];
    case ItemType::Compaction: return &w[6];
    case ItemType::Memory: return &w[7];
    case ItemType::Subagent: return &w[8];
    case ItemType::Artifact: return &w[9];
  }
  return nullptr;
}

const std::string* word(EventType t) {
  static const std::string w[] = {"turn.started", "item.started", "item.delta", "item.completed", "turn.completed"};
  switch (t) {
    case EventType::TurnStarted: return &w[0];
    case EventType::ItemStarted: return &w[1];
    case EventType::ItemDelta: return &w[2];
    case EventType::ItemCompleted: return &w[3];
    case EventType::TurnCompleted: return &w[4];
  }
  return nullptr;
}

// Enumerators are numbered from 0 without gaps.
template <class E>
std::optional<E> parse(std::string_view w) {
  for (int i = 0;; ++i) {
    const std::string* s = word(static_cast<E>(i));
    if (!s) return std::nullopt;
    if (*s == w) return static_cast<E>(i);
  }
}

template <class E>
const std::string& toWire(E e) {
  static const std::string none;
  const std::string* s = word(e);
  return s ? *s : none;
}

}  // namespace

const std::string& ToWire(TurnStatus s) { return toWire(s); }
const std::string& ToWire(ItemStatus s) { return toWire(s); }
const std::string& ToWire(ItemType t) { return toWire(t); }
const std::string& ToWire(EventType t) { return toWire(t); }
std::optional<TurnStatus> ParseTurnStatus(std::string_view w) { return parse<TurnStatus>(w); }
std::optional<ItemStatus> ParseItemStatus(std::string_view w) { return parse<ItemStatus>(w); }
std::optional<ItemType> ParseItemType(std::string_view w) { return parse<ItemType>(w); }
std::optional<EventType> ParseEventType(std::string_view w) { return parse<EventType>(w); }

namespace {
template <class E>
bool fromWire(std::string_view w, E& e) {
  auto v = parse<E>(w);
  if (v) e = *v;
  return v.has_value();
}
}  // namespace

bool FromWire(std::string_view w, TurnStatus& e) { return fromWire(w, e); }
bool FromWire(std::string_view w, ItemStatus& e) { return fromWire(w, e); }
bool FromWire(std::string_view w, ItemType& e) { return fromWire(w, e); }
bool FromWire(std::string_view w, EventType& e) { return fromWire(w, e); }

std::string AttachmentURL(const std::string& id) { return "/v1/attachments/" + id; }

Json ToJSON(const Thread& v) { return JsonWriter::encode(v); }
Json ToJSON(const Project& v) { return JsonWriter::encode(v); }
Json ToJSON(const Usage& v) { return JsonWriter::encode(v); }
Json ToJSON(const Turn& v) { return JsonWriter::encode(v); }
Json ToJSON(const TurnInput& v) { return JsonWriter::encode(v); }
Json ToJSON(const FileChange& v) { return JsonWriter::encode(v); }
Json ToJSON(const SearchResult& v) { return JsonWriter::encode(v); }
Json ToJSON(const Item& v) { return JsonWriter::encode(v); }
Json ToJSON(const Event& v) { return JsonWriter::encode(v); }
Json ToJSON(const TurnDetail& v) { return JsonWriter::encode(v); }
Json ToJSON(const ThreadDetail& v) { return JsonWriter::encode(v); }
Json ToJSON(const Attachment& v) { return JsonWriter::encode(v); }
Json ToJSON(const CallUsage& v) { return JsonWriter::encode(v); }
Json ToJSON(const ToolCall& v) { return JsonWriter::encode(v); }
Json ToJSON(const Message& v) { return JsonWriter::encode(v); }
Json ToJSON(const ToolSpec& v) { return JsonWriter::encode(v); }
Json ToJSON(const ChildResult& v) { return JsonWriter::encode(v); }

Error FromJSON(const Json& j, Thread& out) { return JsonReader::decode(j, out); }
Error FromJSON(const Json& j, Project& out) { return JsonReader::decode(j, out); }
Error FromJSON(const Json& j, Usage& out) { return JsonReader::decode(j, out); }
Error FromJSON(const Json& j, Turn& out) { return JsonReader::decode(j, out); }
Error FromJSON(const Json& j, Item& out) { return JsonReader::decode(j, out); }
Error FromJSON(const Json& j, Event& out) { return JsonReader::decode(j, out); }
Error FromJSON(const Json& j, ToolCall& out) { return JsonReader::decode(j, out); }
Error FromJSON(const Json& j, Message& out) { return JsonReader::decode(j, out); }

}  // namespace pelmora::agent
