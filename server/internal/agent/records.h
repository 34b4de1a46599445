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
  Shared(std::nullopt_t) {}                                         // NOLINT: like std::optional
  Shared(T v) : p_(std::make_shared<T>(std::move(v))) {}             // NOLINT
  Shared(std::optional<T> v) {                                      // NOLINT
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

struct Thread {
  std::string ID;
  std::string UserID;  // not serialised
  std::string Title;
  std::string Target;
  std::string ProjectID;
  std::string ParentID;
  std::string AgentName;
  bool Running = false;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct NewThread {
  std::string Title;
  std::string ProjectID;
  std::string ParentID;   // not serialised: only the engine's spawn sets it
  std::string AgentName;  // not serialised
};

struct Project {
  std::string ID;
  std::string UserID;  // not serialised
  std::string Name;
  std::string WorkspaceID;
  bool Team = false;
  std::string Role;
  std::string Visibility;
  Time CreatedAt{};
};

struct Usage {
  std::string Model;
  int64_t InputTokens = 0;
  int64_t CachedTokens = 0;
  int64_t OutputTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t ModelCalls = 0;
  std::map<std::string, int64_t> ToolCalls;
  double Credits = 0;
  bool Estimated = false;
  int64_t CostNano = 0;      // not serialised
  int64_t CreditsMilli = 0;  // not serialised
};

struct Turn {
  std::string ID;
  std::string ThreadID;
  std::string Status;  // running, completed, interrupted, failed
  std::string Error;   // model_error or internal with status failed
  std::optional<agent::Usage> Usage;
  Time CreatedAt{};
  std::optional<Time> CompletedAt;
};

struct TurnInput {
  std::string Text;
  std::vector<std::string> Images;
  std::string Mode;
};

struct FileChange {
  std::string Path;
  std::string Kind;  // add, update, delete, rename
  std::string Diff;
};

struct SearchResult {
  std::string Title;
  std::string URL;
  std::string Snippet;
  std::string SiteName;
  std::string SiteIcon;
};

struct Item {
  std::string ID;
  std::string TurnID;
  std::string Type;
  std::string Status;
  std::string Text;
  std::vector<std::string> Images;
  std::string Command;
  std::string Cwd;
  std::string Output;
  std::optional<int64_t> ExitCode;
  std::vector<FileChange> Changes;
  std::string Action;
  std::string Query;
  std::vector<SearchResult> Results;
  std::string Kind;
  std::string Title;
  std::string URL;
  std::string Path;
  std::vector<std::string> AgentIDs;
};

// One entry of a turn's log. The turn and item records are shared between
// copies of an event (and with the store's folded items); writing to one
// through a non-const event copies it first.
struct Event {
  int64_t Seq = 0;
  std::string TurnID;
  std::string Type;
  Shared<agent::Turn> Turn;
  Shared<agent::Item> Item;
  std::string ItemID;
  std::string Field;
  std::string Delta;
};

struct TurnDetail {
  agent::Turn Turn;
  std::vector<Item> Items;
  int64_t LastSeq = 0;
};

struct ThreadDetail {
  agent::Thread Thread;
  std::vector<TurnDetail> Turns;
};

struct Attachment {
  std::string ID;
  std::string UserID;  // not serialised
  std::string Mime;
  int64_t Size = 0;
  std::string URL;
  Time CreatedAt{};
};

struct CallUsage {
  std::string Model;
  int64_t CacheHit = 0;
  int64_t CacheMiss = 0;
  int64_t Output = 0;
  int64_t Reasoning = 0;
  bool Estimated = false;
};

struct UsageRecord {
  std::string UserID, ThreadID, TurnID;
  std::string Kind;  // model, compact, title, memory, tool
  std::string Name;
  agent::CallUsage Usage;
  int64_t Count = 1;
  bool Peak = false;
  int64_t CostNano = 0;
  Time CreatedAt{};
};

struct ToolCall {
  std::string ID;
  std::string Name;
  Json Args;  // raw JSON: the arguments object
  // The arguments exactly as the model wrote them, sent back so in the
  // history; empty: Args encoded.
  std::string ArgsText;
};

struct Message {
  std::string Role;  // system, user, assistant, tool
  std::string Text;
  std::string Reasoning;
  std::vector<std::string> Images;
  std::vector<ToolCall> Calls;
  std::string CallID;
  Json Server;  // raw JSON; null when empty
  bool Compacted = false;
  int64_t PromptTokens = 0;
  std::vector<std::string> ImageData;  // not serialised
};

struct ToolSpec {
  std::string Name;
  std::string Description;
  Json Schema;  // raw JSON schema object
};

struct ServerCall {
  std::string ID;
  std::string Action;
  std::string Query;
  std::string URL;
  std::string Title;
  bool Done = false;
  bool Failed = false;
  std::vector<SearchResult> Results;
};

// One piece of a streamed model answer; exactly one member is meaningful.
struct Chunk {
  std::string Reasoning;
  std::string Text;
  std::optional<ToolCall> Call;
  std::optional<agent::CallUsage> Usage;
  bool StepDone = false;
  std::optional<agent::ServerCall> Server;
  Json ServerRecord;  // raw JSON; null when absent
};

// Status of one sub-agent as reported to the lead model.
struct ChildResult {
  std::string AgentID;
  std::string Name;
  std::string Status;
  std::string Reply;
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
