// The engine's shared vocabulary: threads, projects, turns, their timeline
// (items and events), model history and usage, with their wire JSON forms.
//
// Each record has one encoder (ToJSON) that writes its members in table order
// with the omitted-when-empty rules; decoders exist where records are read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace pelmora::agent {

using base::Error;
using base::Json;
using base::Time;

// The single user of the local modes.
inline constexpr const char* kLocalUserID = "00000000-0000-0000-0000-000000000000";

// A record held behind a shared, copy-on-write pointer: copies share one
// immutable value; writing through a non-const access first makes the value
// this holder's own. Reads through a const holder never copy.
template <typename T>
class Shared {
 public:
  Shared() = default;
  Shared(std::nullopt_t) {}                               // NOLINT: like std::optional
  Shared(T v) : p_(std::make_shared<T>(std::move(v))) {}  // NOLINT
  Shared(std::optional<T> v) {                            // NOLINT
    if (v) p_ = std::make_shared<T>(std::move(*v));
  }
  Shared& operator=(T v) {
    p_ = std::make_shared<T>(std::move(v));
    return *this;
  }
  Shared& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  void reset() { p_.reset(); }

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  // Write access: the value is copied first when another holder shares it.
  T& operator*() { return mut(); }
  T* operator->() { return &mut(); }
  T& mut() {
    if (p_.use_count() != 1) p_ = std::make_shared<T>(*p_);
    return *p_;
  }
  // True when both hold the same value object (not merely equal values).
  bool same(const Shared& o) const { return p_ == o.p_; }
  // The identity of the value object held (null when empty).
  const void* key() const { return p_.get(); }

 private:
  std::shared_ptr<T> p_;  // never written while shared
};

// Wire words. Each enum is written as its word and read back from it in one
// place (records.cpp); a word outside the list does not parse.
enum class TurnStatus { Running, Completed, Interrupted, Failed };
enum class ItemStatus { InProgress, Completed, Failed };
enum class ItemType {
  UserMessage,
  AgentMessage,
  Reasoning,
  Command,
  FileChange,
  WebSearch,
  Compaction,
  Memory,
  Subagent,
  Artifact,
};
enum class EventType { TurnStarted, ItemStarted, ItemDelta, ItemCompleted, TurnCompleted };

// Words that the records below keep as text: their readers take any word
// (a record from elsewhere or from before stays readable), but this server
// writes and decides on them only through these enums, whose words are
// listed once as well (records.cpp).
enum class Role { System, User, Assistant, Tool };             // Message::role
enum class Mode { Default, Plan, Ask };                        // TurnInput::mode: "", "plan", "ask"
enum class DeltaField { Text, Output };                        // Event::field of an item.delta
enum class ChangeKind { Add, Update, Delete, Rename };         // FileChange::kind
enum class UsageKind { Model, Compact, Title, Memory, Tool };  // UsageRecord::kind
enum class ProjectRole { Owner, Member, Viewer };              // Project::role
// Item::action: a web search's (the model service names the others), a
// sub-agent call's, an artifact's loading card.
enum class Action { Search, Spawn, Send, List, Wait, Prepare };

// "running", "in_progress", "agent_message", "item.delta", "assistant", ...
const std::string& ToWire(TurnStatus s);
const std::string& ToWire(ItemStatus s);
const std::string& ToWire(ItemType t);
const std::string& ToWire(EventType t);
const std::string& ToWire(Role r);
const std::string& ToWire(Mode m);
const std::string& ToWire(DeltaField f);
const std::string& ToWire(ChangeKind k);
const std::string& ToWire(UsageKind k);
const std::string& ToWire(ProjectRole r);
const std::string& ToWire(Action a);
std::optional<TurnStatus> ParseTurnStatus(std::string_view word);
std::optional<ItemStatus> ParseItemStatus(std::string_view word);
std::optional<ItemType> ParseItemType(std::string_view word);
std::optional<EventType> ParseEventType(std::string_view word);
std::optional<Role> ParseRole(std::string_view word);
std::optional<Mode> ParseMode(std::string_view word);

// True when word is e's wire word.
template <class E>
bool IsWord(std::string_view word, E e) {
  return word == ToWire(e);
}

struct Thread {
  std::string id;
  std::string user_id;  // not serialised
  std::string title;
  std::string target;
  std::string project_id;
  std::string parent_id;
  std::string agent_name;
  bool running = false;
  Time created_at{};
  Time updated_at{};
};

struct NewThread {
  std::string title;
  std::string project_id;
  std::string parent_id;   // not serialised: only the engine's spawn sets it
  std::string agent_name;  // not serialised
};

// Request bodies, each read through its field list (fields.h).

// PATCH of a thread: either member may be absent.
struct ThreadPatch {
  std::optional<std::string> title;
  std::optional<std::string> project_id;
};

struct NewProject {
  std::string name;
  std::string workspace_id;
};

struct ProjectPatch {
  std::string name;
};

// Every member a memory body may carry (each route uses its own).
struct MemoryBody {
  std::string scope;
  std::string project_id;
  std::string workspace_id;
  std::string path;
  std::string content;
  std::string new_path;
  std::string revision_id;
};

struct Project {
  std::string id;
  std::string user_id;  // not serialised
  std::string name;
  std::string workspace_id;
  bool team = false;
  std::string role;  // a ProjectRole
  std::string visibility;
  Time created_at{};
};

struct Usage {
  std::string model;
  int64_t input_tokens = 0;
  int64_t cached_tokens = 0;
  int64_t output_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t model_calls = 0;
  std::map<std::string, int64_t> tool_calls;
  double credits = 0;
  bool estimated = false;
  int64_t cost_nano = 0;      // not serialised
  int64_t credits_milli = 0;  // not serialised
};

struct Turn {
  std::string id;
  std::string thread_id;
  TurnStatus status = TurnStatus::Running;
  std::string error;  // model_error, rate_limited, signed_out or internal with status failed
  std::optional<agent::Usage> usage;
  Time created_at{};
  std::optional<Time> completed_at;
};

struct TurnInput {
  std::string text;
  std::vector<std::string> images;
  std::string mode;  // a Mode
};

struct FileChange {
  std::string path;
  std::string kind;  // a ChangeKind
  std::string diff;
};

struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
  std::string site_name;
  std::string site_icon;
};

struct Event;

// A text kept as the pieces that its item.delta events streamed, in order,
// shared with those events: an answer is held once, and is read a piece at a
// time or joined when a whole text is needed.
struct StreamedText {
  std::vector<std::shared_ptr<const Event>> deltas;  // each one's delta is a piece
  size_t size = 0;                                   // the bytes of all the pieces
  std::string Join() const;
};

struct Item {
  std::string id;
  std::string turn_id;
  ItemType type = ItemType::UserMessage;  // every maker sets it
  ItemStatus status = ItemStatus::InProgress;
  std::string text;
  std::vector<std::string> images;
  std::string command;
  std::string cwd;
  std::string output;
  std::optional<int64_t> exit_code;
  std::vector<FileChange> changes;
  std::string action;  // an Action, or a web search action the model service names
  std::string query;
  std::vector<SearchResult> results;
  std::string kind;
  std::string title;
  std::string url;
  std::string path;
  std::vector<std::string> agent_ids;
  // Not serialised: when set, the item's text is these pieces (text itself
  // is then empty). Set by the store on an answer's item.completed (see
  // Store::Append) and on items read while they stream; Whole joins it.
  std::shared_ptr<const StreamedText> streamed;
};

// The item with a streamed text joined into its text.
Item Whole(Item item);
// Its text, joined when it is held as streamed pieces.
std::string TextOf(const Item& item);

// One entry of a turn's log. The turn and item records are shared between
// copies of an event (and with the store's folded items); writing to one
// through a non-const event copies it first.
struct Event {
  int64_t seq = 0;
  std::string turn_id;
  EventType type = EventType::TurnStarted;  // every maker sets it
  Shared<agent::Turn> turn;
  Shared<agent::Item> item;
  std::string item_id;
  std::string field;  // a DeltaField
  std::string delta;
};

struct TurnDetail {
  agent::Turn turn;
  std::vector<Item> items;
  int64_t last_seq = 0;
};

struct ThreadDetail {
  agent::Thread thread;
  std::vector<TurnDetail> turns;
};

struct Attachment {
  std::string id;
  std::string user_id;  // not serialised
  std::string mime;
  int64_t size = 0;
  std::string url;
  Time created_at{};
};

struct CallUsage {
  std::string model;
  int64_t cache_hit = 0;
  int64_t cache_miss = 0;
  int64_t output = 0;
  int64_t reasoning = 0;
  bool estimated = false;
};

struct UsageRecord {
  std::string user_id, thread_id, turn_id;
  std::string kind;  // a UsageKind
  std::string name;
  agent::CallUsage usage;
  int64_t count = 1;
  bool peak = false;
  int64_t cost_nano = 0;
  Time created_at{};
};

struct ToolCall {
  std::string id;
  std::string name;
  Json args;  // raw JSON: the arguments object
  // The arguments exactly as the model wrote them, sent back so in the
  // history; empty: Args encoded.
  std::string args_text;
};

struct Message {
  std::string role;  // a Role
  std::string text;
  std::string reasoning;
  std::vector<std::string> images;
  std::vector<ToolCall> calls;
  std::string call_id;
  Json server;  // raw JSON; null when empty
  bool compacted = false;
  int64_t prompt_tokens = 0;
  std::vector<std::string> image_data;  // not serialised
  // Not serialised: when set, the text is these pieces (text itself is then
  // empty): an answer saved as it streamed in, joined when it is read.
  std::shared_ptr<const StreamedText> streamed;
};

// The message with a streamed text joined into its text.
Message Whole(Message m);
// Its text, joined when it is held as streamed pieces.
std::string TextOf(const Message& m);

struct ToolSpec {
  std::string name;
  std::string description;
  Json schema;  // raw JSON schema object
};

struct ServerCall {
  std::string id;
  std::string action;
  std::string query;
  std::string url;
  std::string title;
  bool done = false;
  bool failed = false;
  std::vector<SearchResult> results;
};

// One piece of a streamed model answer; exactly one member is meaningful.
struct Chunk {
  std::string reasoning;
  std::string text;
  std::optional<ToolCall> call;
  std::optional<agent::CallUsage> usage;
  bool step_done = false;
  std::optional<agent::ServerCall> server;
  Json server_record;  // raw JSON; null when absent
};

// The status of a sub-agent without a readable turn.
inline constexpr std::string_view kChildIdle = "idle";

// Status of one sub-agent as reported to the lead model.
struct ChildResult {
  std::string agent_id;
  std::string name;
  std::string status;  // kChildIdle without a readable turn, else its latest turn's TurnStatus
  std::string reply;
};

// Encoders (wire form).
Json ToJSON(const Thread&);
Json ToJSON(const Project&);
Json ToJSON(const Usage&);
Json ToJSON(const Turn&);
Json ToJSON(const TurnInput&);
Json ToJSON(const FileChange&);
Json ToJSON(const SearchResult&);
Json ToJSON(const Item&);
Json ToJSON(const Event&);
Json ToJSON(const TurnDetail&);
Json ToJSON(const ThreadDetail&);
Json ToJSON(const Attachment&);
Json ToJSON(const CallUsage&);
Json ToJSON(const ToolCall&);
Json ToJSON(const Message&);
Json ToJSON(const ToolSpec&);
Json ToJSON(const ChildResult&);
template <typename T>
Json ToJSONList(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(ToJSON(e));
  return a;
}

// Decoders (case-insensitive names, unknown members ignored).
Error FromJSON(const Json& j, Thread& out);
Error FromJSON(const Json& j, Project& out);
Error FromJSON(const Json& j, Usage& out);
Error FromJSON(const Json& j, Turn& out);
Error FromJSON(const Json& j, Item& out);
Error FromJSON(const Json& j, Event& out);
Error FromJSON(const Json& j, ToolCall& out);
Error FromJSON(const Json& j, Message& out);

// "/v1/attachments/" followed by the id.
std::string AttachmentURL(const std::string& id);

}  // namespace pelmora::agent
