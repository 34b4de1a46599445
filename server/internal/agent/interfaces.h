// The interfaces through which the engine reaches a model, tools, the store
// and attachment bytes, the engine's error values and small shared operations.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/records.h"
#include "base/context.h"

namespace pelmora::agent {

using base::Ctx;
using base::Result;
using base::SignalPtr;

// Engine error values, compared by identity (base::Is). Each carries the
// wire code an error wrapping it is answered with (Error::code).
extern const Error ErrThreadBusy;      // "thread busy", thread_busy
extern const Error ErrInvalidRequest;  // "invalid request", invalid_request
extern const Error ErrModel;           // "model error", no code (internal)
// Wrapped beside ErrModel when the model is out of reach because the user is
// signed out; a turn failing with it ends with the code "signed_out".
extern const Error ErrSignedOut;  // "signed out", no code (internal)
// Wrapped beside ErrModel when the provider answered 429 (too many requests);
// a turn failing with it ends with the code "rate_limited".
extern const Error ErrRateLimited;     // "rate limited", no code (internal)
extern const Error ErrMemoryDisabled;  // "memory disabled", not_found
extern const Error ErrNotFound;        // "not found", not_found

using ChunkFn = std::function<Error(const Chunk&)>;

// Streams one model answer. The callback gets the pieces in order, one at a
// time, never after Stream returned. Returns null after a complete answer, the
// context's error when cancelled, an error wrapping ErrModel when the provider failed.
class Model {
 public:
  virtual ~Model() = default;
  virtual Error Stream(const Ctx& ctx, const std::vector<Message>& msgs, const std::vector<ToolSpec>& specs,
                       const ChunkFn& onChunk) = 0;
};

struct Completion {
  std::string text;
  CallUsage usage;
  Error err;
};

// One short, non-streamed completion of a single prompt; an optional second face of a Model.
class Completer {
 public:
  virtual ~Completer() = default;
  virtual Completion Complete(const Ctx& ctx, const std::string& prompt) = 0;
};

using OutputFn = std::function<void(const std::string& piece)>;

// What one tool call works for: the current thread (a workspace tool finds
// its workspace from it) and the turn.
struct ToolScope {
  agent::Thread thread;
  std::string turn_id;
};

// A tool the model can call. Begin validates and fills the item before it is
// announced; Run performs the call for the scope (result text for the model,
// or an error); ctx is the turn's cancellation.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual Error Begin(const ToolCall& call, Item& item) = 0;
  virtual Result<std::string> Run(const Ctx& ctx, const ToolScope& scope, const ToolCall& call, Item& item,
                                  const OutputFn& output) = 0;
  virtual ToolSpec Spec() const = 0;
};

using Tools = std::map<std::string, std::shared_ptr<Tool>>;

// Every tool's spec, sorted by name in byte order.
std::vector<ToolSpec> Specs(const Tools& tools);

// The events of a turn after a sequence number, with the signal that the next append fires.
struct EventsResult {
  std::vector<Event> events;
  SignalPtr wake;
  bool done = false;
  Error err;
};

// A follower registered with Store::Subscribe. Destroying the handle
// unregisters it: once the destructor has returned, none of its callbacks
// runs or is running (a destructor called inside one of its own callbacks
// returns at once, and that callback is its last).
class Subscription {
 public:
  virtual ~Subscription() = default;
};
using SubscriptionPtr = std::unique_ptr<Subscription>;
// Receives one event; the reference is valid during the call only.
using EventFn = std::function<void(const Event& e)>;
// Receives the end once: null after the finished turn's last event, or the
// reason it ended early (ErrNotFound: the turn's thread was deleted;
// base::ErrCanceled: the store shut down).
using EndFn = std::function<void(const Error& err)>;

// Projects, threads, turns, events, messages and usage records. Every
// operation a request makes is scoped by user: another user's object reads as
// missing (ErrNotFound).
class Store {
 public:
  virtual ~Store() = default;
  // Logs one event of a turn and hands back the logged one. An item.completed
  // whose item has an empty `streamed` (no pieces) takes as its text what the
  // item's text deltas streamed, as those pieces, without joining them; the
  // item handed back then holds them (none streamed: no text).
  virtual Result<Event> Append(Event e) = 0;
  virtual Error CreateProject(const agent::Project& p) = 0;
  virtual Error CreateThread(const agent::Thread& t) = 0;
  virtual Error CreateTurn(const agent::Turn& t) = 0;
  virtual Error DeleteProject(const std::string& user, const std::string& id) = 0;
  virtual Error DeleteThread(const std::string& user, const std::string& id) = 0;
  virtual EventsResult Events(const std::string& user, const std::string& turnID, int64_t since) = 0;
  virtual Result<std::vector<agent::Thread>> ListChildren(const std::string& user, const std::string& parentID) = 0;
  virtual Result<std::vector<agent::Project>> ListProjects(const std::string& user) = 0;
  virtual Result<std::vector<agent::Thread>> ListThreads(const std::string& user) = 0;
  // Appends ListThreads as its JSON array (JsonText::AppendList): the list
  // of threads as a reply carries it. This one encodes ListThreads; a store
  // may hand out texts it keeps instead, byte for byte the same.
  virtual Error AppendThreadList(const std::string& user, std::string& out);
  virtual Result<std::vector<Message>> Messages(const std::string& user, const std::string& threadID) = 0;
  // What a new turn starts from: Messages from the last compaction mark
  // (compacted) on, or all of them when there is none.
  virtual Result<std::vector<Message>> History(const std::string& user, const std::string& threadID);
  virtual Error MoveThread(const std::string& user, const std::string& threadID, const std::string& projectID) = 0;
  virtual Result<agent::Project> Project(const std::string& user, const std::string& id) = 0;
  virtual Result<ThreadDetail> ReadThread(const std::string& user, const std::string& id) = 0;
  virtual Error RecordUsage(const UsageRecord& r) = 0;
  virtual Error RenameProject(const std::string& user, const std::string& id, const std::string& name) = 0;
  virtual Error RenameThread(const std::string& user, const std::string& id, const std::string& title) = 0;
  // A finished turn's model messages, in place of those saved before; they
  // move in, so that a long answer is not copied on the way. An answer may
  // come as its streamed pieces (Message::streamed): Messages and History
  // give it joined.
  virtual Error SaveMessages(const std::string& turnID, std::vector<Message> msgs) = 0;
  // An item of a turn as the turn's events have folded it so far, its
  // streamed text included and joined (the engine's own read: no user). ErrNotFound
  // when the turn or the item is not there.
  virtual Result<agent::Item> TurnItem(const std::string& turnID, const std::string& itemID) = 0;
  virtual Result<agent::Thread> Thread(const std::string& user, const std::string& id) = 0;
  // Follows a turn without a thread of its own: onEvent gets the logged
  // events after since and then each new one, in order, with no gap and no
  // repeat; onEnd follows once the turn is finished and everything logged
  // was delivered. Callbacks never run on the appending thread or under the
  // store's lock; the callbacks of one subscription never overlap. They get
  // the logged events themselves: an answer's item may hold its text as
  // streamed pieces (Item::streamed), where Events and ReadThread give whole
  // texts. Fails
  // (and calls nothing) like Events when the turn is missing or another user's.
  virtual Result<SubscriptionPtr> Subscribe(const std::string& user, const std::string& turnID, int64_t since,
                                            EventFn onEvent, EndFn onEnd) = 0;
};

// Whether a turn is there for the user (err fails like Events otherwise) and
// finished, read without copying any of its events.
struct TurnPresence {
  bool done = false;
  Error err;
};
TurnPresence TurnState(Store& store, const std::string& user, const std::string& turnID);

struct Blob {
  Attachment att;
  std::shared_ptr<const std::string> data;  // shared with the store; read only
  Error err;
};

// Attachment bytes.
class Blobs {
 public:
  virtual ~Blobs() = default;
  virtual Blob GetBlob(const std::string& user, const std::string& id) = 0;
  virtual Error PutBlob(const Attachment& att, std::string data) = 0;
};

// Answers the tool calls of the last assistant message with calls that were
// left without a result ("interrupted by user").
std::vector<Message> closeCalls(std::vector<Message> msgs);

}  // namespace pelmora::agent
