// The engine: configuration, the public operations on threads, projects and
// turns, and the working state of one running turn (Run).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/context_window.h"
#include "agent/interfaces.h"
#include "agent/memory/memory.h"
#include "agent/metering.h"
#include "agent/pricing.h"
#include "agent/turn_registry.h"
#include "base/tasks.h"

namespace pelmora::agent {

// The most one streamed answer (or its reasoning) may hold, in bytes: past it
// the turn fails as a model error and keeps what came up to it.
inline constexpr size_t kMaxAnswer = size_t{64} << 20;

struct Options {
  std::shared_ptr<agent::Store> store;                      // required
  std::shared_ptr<agent::Blobs> blobs;                      // may be null: turns with images are refused
  std::shared_ptr<agent::Model> model;                      // required; may also implement Completer
  agent::Tools tools;                                       // offered tools by name
  std::string target;                                       // copied into new threads ("local")
  std::function<std::string(const agent::Thread&)> system;  // base system text; may be empty
  std::shared_ptr<PricingSource> pricing;                   // may be null: built-in prices
  bool sub_agents = false;                                  // lead threads get the sub-agent tools
  std::shared_ptr<MemoryBank> memory;                       // may be null: memory off
  size_t max_answer = kMaxAnswer;                           // the cap of one streamed answer
};

class Agent;

// The events of one turn: appending them, and the bookkeeping of its items.
// Every item of a turn goes through start and complete; one started and not
// yet completed is open, and closeOpenItems completes what is left open.
// Safe from the turn task and the tasks its tools start.
class TurnEvents {
 public:
  TurnEvents(Agent* agent, std::string turnID) : agent_(agent), turn_id_(std::move(turnID)) {}

  // Appends one event of the turn (its turn id set).
  void emit(Event e);
  void start(Item& item);
  void complete(Item& item, ItemStatus status);
  // The same for an item that is not used afterwards: its record moves into
  // the event, which shares it with what this returns.
  Shared<agent::Item> complete(Item&& item, ItemStatus status);
  // complete for a streamed answer: its item.completed takes as its text the
  // pieces that its deltas streamed (Store::Append); the logged item is
  // handed back, holding them.
  Shared<agent::Item> completeStreamed(Item&& item, ItemStatus status);
  // An item.delta of the item's field carrying piece.
  void delta(const Item& item, DeltaField field, const std::string& piece);
  // Items started and not yet completed are completed "failed" (something threw).
  void closeOpenItems();

 private:
  Agent* agent_;
  std::string turn_id_;
  Result<Event> append(Event e);
  // Items started and not yet completed, by id, as they were started.
  std::mutex open_mu_;
  std::map<std::string, Item> open_;  // guarded by open_mu_
};

// The sub-agents of a lead turn: agentCall runs one of the four tools; each
// returns the text for the model (failures as "error: ..."), wait_agents an
// error only when the turn's context is done.
class SubAgents {
 public:
  SubAgents(Agent* agent, TurnEvents& events, std::string userID, agent::Thread lead, std::string turnID)
      : agent_(agent), events_(events), user_(std::move(userID)), thread_(std::move(lead)),
        turn_id_(std::move(turnID)) {}

  Result<std::string> agentCall(const Ctx& ctx, const std::string& id, const std::string& name, const Json& args);
  bool childrenRunning();
  void stopChildren();

 private:
  std::string spawnAgent(const Json& args);
  std::string sendAgent(const Json& args);
  std::string listAgents();
  Result<std::string> waitAgents(const Ctx& ctx, const Json& args);
  // Waits for each awaited child in a task of its own (ctx bounds the wait),
  // adding a line to the item's output for each one that finished; their
  // results in the order awaited.
  std::vector<ChildResult> awaitChildren(const Ctx& ctx, const std::vector<Thread>& awaited, Item& item);
  // A failed spawn or send: the item, when started, completes "failed" with
  // the text as its output; the model gets "error: " and the text.
  std::string agentFailed(Item& item, const std::string& text);

  Agent* agent_;
  TurnEvents& events_;
  std::string user_;
  agent::Thread thread_;
  std::string turn_id_;
};

// The title of a turn's untitled thread: the provisional one at once, then
// the model-written one from a task of its own, which the turn waits for.
class RunTitle {
 public:
  RunTitle(Agent* agent, RunMeter& meter, std::string userID, std::string threadID, std::string turnID)
      : agent_(agent), meter_(meter), user_(std::move(userID)), thread_id_(std::move(threadID)),
        turn_id_(std::move(turnID)) {}

  // Renames the thread and may start the model-written title task; keep
  // holds what the task uses (the meter) alive until it ends.
  void title(const std::string& text, std::shared_ptr<const void> keep);
  // Waits for the title task, if one was started.
  void wait();

 private:
  Agent* agent_;
  RunMeter& meter_;
  std::string user_, thread_id_, turn_id_;
  SignalPtr done_;  // null unless a model-written title task runs
};

// The step loop of a turn and its tools: each step sends the history to the
// model, streams its answer into items, and runs the tools it called, until
// a step calls none. Context-window management comes before each step.
class StepLoop {
 public:
  StepLoop(Agent* agent, TurnEvents& events, RunMeter& meter, SubAgents& subAgents, agent::History& hist,
           std::string userID, agent::Thread thread, std::string turnID, std::string mode)
      : agent_(agent), events_(events), meter_(meter), sub_agents_(subAgents), hist_(hist), user_(std::move(userID)),
        thread_(std::move(thread)), turn_id_(std::move(turnID)), mode_(std::move(mode)) {}

  Error steps(const Ctx& ctx);
  // Context-window management: before a step, may clear old output or compact;
  // compact also serves the step loop's one retry after an over-long prompt.
  Error fit(const Ctx& ctx, const std::vector<ToolSpec>& specs);
  Error compact(const Ctx& ctx);
  // The memory tool is offered (set before the steps).
  void setMemory(bool on) { mem_on_ = on; }
  // The memory tool changed a note in this turn.
  bool memoryUsed() const { return memory_used_; }

 private:
  bool readOnly() const { return IsWord(mode_, Mode::Plan) || IsWord(mode_, Mode::Ask); }
  std::vector<ToolSpec> specs();
  // The next request: the history with the images' data filled in.
  std::vector<Message> nextRequest();
  Result<std::string> call(const Ctx& ctx, const std::string& id, const std::string& name, const Json& args);
  void hosted(std::map<std::string, Item>& items, const ServerCall& sc);
  // One summarizer call of compaction, metered.
  Result<std::string> summarize(const Ctx& ctx, const std::vector<Message>& request);
  Result<std::string> memoryCall(const Ctx& ctx, const std::string& id, const std::string& name, const Json& args);

  Agent* agent_;
  TurnEvents& events_;
  RunMeter& meter_;
  SubAgents& sub_agents_;
  agent::History& hist_;
  std::string user_;
  agent::Thread thread_;
  std::string turn_id_;
  std::string mode_;
  std::map<std::string, std::string> images_;  // attachment id -> data URL, read once a turn
  bool mem_on_ = false;
  std::atomic<bool> memory_used_{false};
};

// One running turn, owned by its turn task: its lifecycle (prepare, the
// steps, finish) over its parts: the history, the meter, the events, the
// sub-agents, the title and the step loop. Apart from the title and
// automatic-memory tasks it starts, only the turn task touches it.
class Run : public std::enable_shared_from_this<Run> {
 public:
  Run(Agent* agent, agent::Turn turn, agent::Thread thread, std::string userID, std::string mode, SignalPtr done);

  // The turn task body: the user's item, the steps, then turn.completed.
  void loop(const Ctx& ctx, const std::string& text, const std::vector<std::string>& images);

  // The turn's usage so far with its credits; none when nothing was metered.
  std::optional<agent::Usage> total() { return meter_.Total(); }

  const std::string& turnID() const { return turn_.id; }
  // The model history; the turn task's own (tests set it up through here).
  agent::History& history() { return hist_; }
  TurnEvents& events() { return events_; }
  StepLoop& stepLoop() { return steps_; }

 private:
  // The turn task's three parts: prepare (history, title, system text, the
  // user's item and message), steps, finish (see below).
  void prepare(const std::string& text, const std::vector<std::string>& imageIDs);
  // The thread's history from its last compaction mark on; an untitled thread
  // without history also gets its title started.
  void loadHistory(const std::string& text);
  // The user's item (started and completed) and message.
  void recordUser(const std::string& text, const std::vector<std::string>& imageIDs);
  // Ends the turn whatever happened before: closes open items, waits for the
  // title, saves, deregisters, publishes turn.completed, fires the done signal
  // and starts automatic memory after a completed turn.
  void finish(const Error& err, const std::string& text);
  // Saves the turn's messages; an interrupted turn also stops its sub-agents.
  void save(TurnStatus status);
  // Emits turn.completed with the final turn (status, error code, usage).
  void publish(TurnStatus status, const std::string& code);
  // Starts the automatic-memory task with the user's text and the last reply.
  void startAutoMemory(const std::string& text);

  std::string buildSystem();

  // Memory after the turn.
  void autoMemory(const std::string& userText, const std::string& reply);

  Agent* agent_;
  agent::Turn turn_;
  agent::Thread thread_;
  std::string user_;
  std::string mode_;
  SignalPtr done_;
  agent::History hist_;
  bool mem_on_ = false;
  RunMeter meter_;  // one usage record per call, and the turn's totals
  TurnEvents events_;
  SubAgents sub_agents_;
  RunTitle title_;
  StepLoop steps_;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  explicit Agent(Options opts);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Result<agent::Thread> CreateThread(const std::string& user, const NewThread& req);
  Result<agent::Thread> StartThread(const std::string& user, const std::string& title);
  Result<agent::Project> CreateProject(const std::string& user, const std::string& name,
                                       const std::string& workspaceID);
  Error MoveThread(const std::string& user, const std::string& threadID, const std::string& projectID);
  Result<agent::Turn> StartTurn(const std::string& user, const std::string& threadID, const TurnInput& in);
  Error Interrupt(const std::string& user, const std::string& turnID);
  // Renames: the new text is trimmed of white space at both ends and clipped
  // (80 runes for a title, 60 for a name); empty after that is ErrInvalidRequest.
  Error RenameThread(const std::string& user, const std::string& threadID, const std::string& title);
  Error RenameProject(const std::string& user, const std::string& projectID, const std::string& name);
  // Deletes a thread; a running turn on it (and its sub-agents) is stopped first.
  Error DeleteThread(const std::string& user, const std::string& threadID);

  const Options& options() const { return opts_; }
  // The model's Completer face, or null.
  Completer* completer() const { return completer_; }

  // Memory switches of the user (both off when no bank is configured).
  MemorySettings memorySettings(const std::string& user);
  // The memory section of the system text; empty when memory is off.
  std::string memoryBlock(const std::string& user, const agent::Thread& thread);
  // The memory tool's spec.
  ToolSpec memorySpec();

  // The completion signal of the thread's latest turn, or null when none ran.
  SignalPtr doneSignal(const std::string& threadID);
  // Cancels the running turn of a thread, if any; true when one was cancelled.
  bool cancelThread(const std::string& threadID);
  // Number of background tasks (turns, titles, automatic memory) still running.
  int tasks() const { return tasks_.Running(); }
  // Waits until no background task runs and their threads have exited, at
  // most timeout (negative: no limit); true when none runs.
  bool Wait(std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1)) { return tasks_.Wait(timeout); }
  // Cancels every running turn and background task and waits for them at
  // most grace; refuses new turns from then on. Returns the names of the
  // tasks still running at the end of the grace period (empty: all ended).
  std::vector<std::string> Shutdown(std::chrono::nanoseconds grace);
  // The running turns; a turn task deregisters its own turn when it ends.
  TurnRegistry& turns() { return turns_; }
  // The parent context of every turn and background task.
  const Ctx& root() const { return tasks_.Root(); }
  // Runs fn as a background task of the engine; false when the engine is shutting down.
  bool spawn(std::string name, std::function<void()> fn) { return tasks_.Spawn(std::move(name), std::move(fn)); }

 private:
  Options opts_;
  Completer* completer_ = nullptr;
  TurnRegistry turns_;
  base::TaskGroup tasks_;  // last: joined first, while everything above still exists
};

std::shared_ptr<Agent> New(Options opts);

// True when a model error reports an over-long prompt.
bool isOverflow(const Error& err);

// Sub-agent tool names, in the order they are offered.
extern const char* const kSubAgentTools[4];
// The reminder sent once to a lead whose sub-agents still run.
extern const char* const kSubAgentReminder;

// Modes: tools a read-only turn may run, and the note appended to the user's message.
bool readOnlyTool(const std::string& name);
std::string modeNote(const std::string& mode);
// The sub-agent tools' specs in offering order.
std::vector<ToolSpec> subAgentSpecs();

}  // namespace pelmora::agent
