/*
 * Maps each enum to its wire word and back, and encodes and decodes records as JSON. Each word()
 * overload keeps its words in a function-local static array and returns a pointer into it;
 * base::WordOf and base::ParseWord use these overloads for ToWire, the Parse functions and
 * FromWire. ToJSON forwards to JsonWriter::encode and FromJSON forwards to
 * base::JsonReader::decode. For items, messages and events whose text is held as streamed pieces,
 * ToJSON first joins those pieces through Whole, so the JSON carries the full text.
 */
#include "agent/records.h"

#include "agent/fields.h"
#include "base/words.h"

namespace pelmora::agent {

// The wire word of each enumerator (base/words.h); internal linkage, found by
// argument-dependent lookup.
static const std::string* word(TurnStatus s) {
  // The array is built once and lives for the whole program, so the references that ToWire hands
  // out stay valid. nullptr is returned only for a value that matches no enumerator, such as an
  // integer cast into the enum.
  static const std::string w[] = {"running", "completed", "interrupted", "failed"};
  switch (s) {
    case TurnStatus::Running: return &w[0];
    case TurnStatus::Completed: return &w[1];
    case TurnStatus::Interrupted: return &w[2];
    case TurnStatus::Failed: return &w[3];
  }
  return nullptr;
}

static const std::string* word(ItemStatus s) {
  // The array slots follow the enumerators' order, so an enumerator added to ItemStatus needs both
  // a word here and a case below.
  static const std::string w[] = {"in_progress", "completed", "failed"};
  switch (s) {
    case ItemStatus::InProgress: return &w[0];
    case ItemStatus::Completed: return &w[1];
    case ItemStatus::Failed: return &w[2];
  }
  return nullptr;
}

static const std::string* word(ItemType t) {
  // There are ten words, one per ItemType enumerator; the indices in the cases must keep pointing
  // at the matching slot.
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

static const std::string* word(EventType t) {
  // Event type words use dotted names, unlike the underscored item words.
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

static const std::string* word(Role r) {
  // Message::role is kept as text, so these words are what this server writes into it and compares
  // against.
  static const std::string w[] = {"system", "user", "assistant", "tool"};
  switch (r) {
    case Role::System: return &w[0];
    case Role::User: return &w[1];
    case Role::Assistant: return &w[2];
    case Role::Tool: return &w[3];
  }
  return nullptr;
}

static const std::string* word(Mode m) {
  // Mode::Default is written as an empty string, and Plan and Ask as their words.
  static const std::string w[] = {"", "plan", "ask"};
  switch (m) {
    case Mode::Default: return &w[0];
    case Mode::Plan: return &w[1];
    case Mode::Ask: return &w[2];
  }
  return nullptr;
}

static const std::string* word(DeltaField f) {
  // These name the Event::field of an item.delta event.
  static const std::string w[] = {"text", "output"};
  switch (f) {
    case DeltaField::Text: return &w[0];
    case DeltaField::Output: return &w[1];
  }
  return nullptr;
}

static const std::string* word(ChangeKind k) {
  // These are the words written into FileChange::kind.
  static const std::string w[] = {"add", "update", "delete", "rename"};
  switch (k) {
    case ChangeKind::Add: return &w[0];
    case ChangeKind::Update: return &w[1];
    case ChangeKind::Delete: return &w[2];
    case ChangeKind::Rename: return &w[3];
  }
  return nullptr;
}

static const std::string* word(UsageKind k) {
  // These are the words written into UsageRecord::kind.
  static const std::string w[] = {"model", "compact", "title", "memory", "tool"};
  switch (k) {
    case UsageKind::Model: return &w[0];
    case UsageKind::Compact: return &w[1];
    case UsageKind::Title: return &w[2];
    case UsageKind::Memory: return &w[3];
    case UsageKind::Tool: return &w[4];
  }
  return nullptr;
}

static const std::string* word(ProjectRole r) {
  // These are the words written into Project::role.
  static const std::string w[] = {"owner", "member", "viewer"};
  switch (r) {
    case ProjectRole::Owner: return &w[0];
    case ProjectRole::Member: return &w[1];
    case ProjectRole::Viewer: return &w[2];
  }
  return nullptr;
}

static const std::string* word(Action a) {
  // These cover the search, sub-agent and artifact actions; web search actions that the model
  // service names are kept as text and have no enumerator here.
  static const std::string w[] = {"search", "spawn", "send", "list", "wait", "prepare"};
  switch (a) {
    case Action::Search: return &w[0];
    case Action::Spawn: return &w[1];
    case Action::Send: return &w[2];
    case Action::List: return &w[3];
    case Action::Wait: return &w[4];
    case Action::Prepare: return &w[5];
  }
  return nullptr;
}

// Each overload returns a reference to the static word that word() selects.
const std::string& ToWire(TurnStatus s) { return base::WordOf(s); }
const std::string& ToWire(ItemStatus s) { return base::WordOf(s); }
const std::string& ToWire(ItemType t) { return base::WordOf(t); }
const std::string& ToWire(EventType t) { return base::WordOf(t); }
const std::string& ToWire(Role r) { return base::WordOf(r); }
const std::string& ToWire(Mode m) { return base::WordOf(m); }
const std::string& ToWire(DeltaField f) { return base::WordOf(f); }
const std::string& ToWire(ChangeKind k) { return base::WordOf(k); }
const std::string& ToWire(UsageKind k) { return base::WordOf(k); }
const std::string& ToWire(ProjectRole r) { return base::WordOf(r); }
const std::string& ToWire(Action a) { return base::WordOf(a); }
// Each parser returns the enumerator whose word matches, or nullopt.
std::optional<TurnStatus> ParseTurnStatus(std::string_view w) { return base::ParseWord<TurnStatus>(w); }
std::optional<ItemStatus> ParseItemStatus(std::string_view w) { return base::ParseWord<ItemStatus>(w); }
std::optional<ItemType> ParseItemType(std::string_view w) { return base::ParseWord<ItemType>(w); }
std::optional<EventType> ParseEventType(std::string_view w) { return base::ParseWord<EventType>(w); }
std::optional<Role> ParseRole(std::string_view w) { return base::ParseWord<Role>(w); }
std::optional<Mode> ParseMode(std::string_view w) { return base::ParseWord<Mode>(w); }

namespace {
// On an unknown word, e is left as it was and the result is false.
template <class E>
bool fromWire(std::string_view w, E& e) {
  auto v = base::ParseWord<E>(w);
  if (v) e = *v;
  return v.has_value();
}
}  // namespace

bool FromWire(std::string_view w, TurnStatus& e) { return fromWire(w, e); }
bool FromWire(std::string_view w, ItemStatus& e) { return fromWire(w, e); }
bool FromWire(std::string_view w, ItemType& e) { return fromWire(w, e); }
bool FromWire(std::string_view w, EventType& e) { return fromWire(w, e); }

// The id is appended as it is after the fixed path.
std::string AttachmentURL(const std::string& id) { return "/v1/attachments/" + id; }

Json ToJSON(const Thread& v) { return JsonWriter::encode(v); }
Json ToJSON(const Project& v) { return JsonWriter::encode(v); }
Json ToJSON(const Usage& v) { return JsonWriter::encode(v); }
Json ToJSON(const Turn& v) { return JsonWriter::encode(v); }
Json ToJSON(const TurnInput& v) { return JsonWriter::encode(v); }
Json ToJSON(const FileChange& v) { return JsonWriter::encode(v); }
Json ToJSON(const SearchResult& v) { return JsonWriter::encode(v); }
// A streamed item is encoded as a joined copy, and the item passed in keeps its shared pieces.
Json ToJSON(const Item& v) { return v.streamed ? JsonWriter::encode(Whole(v)) : JsonWriter::encode(v); }
Json ToJSON(const Event& v) {
  // Assigning to whole.item goes through Shared's operator=, which makes a new value object, so
  // the original event and its shared item stay untouched.
  if (!v.item || !v.item->streamed) return JsonWriter::encode(v);
  Event whole = v;
  whole.item = Whole(*v.item);
  return JsonWriter::encode(whole);
}

// Reserving size up front means pieces "Hel" and "lo" with size 5 join into "Hello" without the
// string regrowing.
std::string StreamedText::Join() const {
  std::string out;
  out.reserve(size);
  for (const auto& e : deltas) out += e->delta;
  return out;
}

namespace {
// An item or a message with its streamed pieces joined into its text.
template <class R>
R whole(R r) {
  // The text is set to the joined pieces and the pointer is dropped, so the copy that is returned
  // holds its text directly; the caller's record is unchanged because r is taken by value.
  if (r.streamed) {
    r.text = r.streamed->Join();
    r.streamed.reset();
  }
  return r;
}
template <class R>
std::string textOf(const R& r) {
  // Joins the pieces without copying the rest of the record.
  return r.streamed ? r.streamed->Join() : r.text;
}
}  // namespace

// The item is moved into whole(), so a caller that passes a temporary avoids a copy.
Item Whole(Item item) { return whole(std::move(item)); }
std::string TextOf(const Item& item) { return textOf(item); }
Message Whole(Message m) { return whole(std::move(m)); }
std::string TextOf(const Message& m) { return textOf(m); }

Json ToJSON(const TurnDetail& v) { return JsonWriter::encode(v); }
Json ToJSON(const ThreadDetail& v) { return JsonWriter::encode(v); }
Json ToJSON(const Attachment& v) { return JsonWriter::encode(v); }
Json ToJSON(const CallUsage& v) { return JsonWriter::encode(v); }
Json ToJSON(const ToolCall& v) { return JsonWriter::encode(v); }
// Streamed messages are encoded as joined copies, just as items are.
Json ToJSON(const Message& v) { return v.streamed ? JsonWriter::encode(Whole(v)) : JsonWriter::encode(v); }
Json ToJSON(const ToolSpec& v) { return JsonWriter::encode(v); }
Json ToJSON(const ChildResult& v) { return JsonWriter::encode(v); }

// Each decoder fills out from j and reports problems through the Error it returns.
Error FromJSON(const Json& j, Thread& out) { return base::JsonReader::decode(j, out); }
Error FromJSON(const Json& j, Project& out) { return base::JsonReader::decode(j, out); }
Error FromJSON(const Json& j, Usage& out) { return base::JsonReader::decode(j, out); }
Error FromJSON(const Json& j, Turn& out) { return base::JsonReader::decode(j, out); }
Error FromJSON(const Json& j, Item& out) { return base::JsonReader::decode(j, out); }
Error FromJSON(const Json& j, Event& out) { return base::JsonReader::decode(j, out); }
Error FromJSON(const Json& j, ToolCall& out) { return base::JsonReader::decode(j, out); }
Error FromJSON(const Json& j, Message& out) { return base::JsonReader::decode(j, out); }

}  // namespace pelmora::agent
