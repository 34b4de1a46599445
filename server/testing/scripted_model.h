// Test helpers: a model that plays scripted steps, and a harness that runs
// turns on an in-memory store and collects their events.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/engine.h"
#include "agent/storage/store.h"

namespace pelmora::testing {

// One scripted model answer: chunks delivered in order, then err (if any).
// With gate set, the step waits for it (or the context) before it returns.
struct ScriptStep {
  std::vector<agent::Chunk> chunks;
  base::Error err;
  base::SignalPtr gate;
};

class ScriptedModel : public agent::Model {
 public:
  void Add(ScriptStep s);
  // Shorthands for common steps.
  void AddText(const std::string& text);
  void AddCall(const std::string& id, const std::string& name, const base::Json& args);
  base::Error Stream(const base::Ctx& ctx, const std::vector<agent::Message>& msgs,
                     const std::vector<agent::ToolSpec>& specs, const agent::ChunkFn& onChunk) override;
  // Every request seen, in order.
  std::vector<std::vector<agent::Message>> Requests();
  std::vector<std::vector<agent::ToolSpec>> SpecsSeen();

 private:
  std::mutex mu_;
  std::vector<ScriptStep> steps_;
  size_t next_ = 0;
  std::vector<std::vector<agent::Message>> requests_;
  std::vector<std::vector<agent::ToolSpec>> specs_;
};

// Lead and sub-agent turns share one model; this one answers each request
// from the script of the thread it belongs to, found by the thread's first
// user message (the lead's prompt, a child's task or first message).
class ThreadModel : public agent::Model {
 public:
  ScriptedModel& For(const std::string& firstUserText);
  base::Error Stream(const base::Ctx& ctx, const std::vector<agent::Message>& msgs,
                     const std::vector<agent::ToolSpec>& specs, const agent::ChunkFn& onChunk) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<ScriptedModel>> routes_;
};

agent::Chunk TextChunk(const std::string& s);
agent::Chunk ReasoningChunk(const std::string& s);
agent::Chunk CallChunk(const std::string& id, const std::string& name, const base::Json& args);

// An engine on a fresh in-memory store.
struct Harness {
  std::shared_ptr<agent::InMemoryStore> store;
  std::shared_ptr<agent::Agent> agent;
  explicit Harness(agent::Options opts);
  // Ends the engine's background work (the end of a turn, titles) and waits
  // for it, so that no thread of a test outlives the harness.
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  // Creates a thread, starts a turn and waits for it to end; returns its whole event log.
  std::vector<agent::Event> RunTurn(const std::string& text, const std::string& mode = "",
                                    std::string* threadID = nullptr);
  // Waits for the turn to finish and returns its whole log.
  std::vector<agent::Event> Wait(const std::string& turnID);
};

// The final turn record (from turn.completed) of a log, or an empty turn.
agent::Turn FinalTurn(const std::vector<agent::Event>& log);
// The items of a log in their completed form, in start order.
std::vector<agent::Item> CompletedItems(const std::vector<agent::Event>& log);

// The first event of the local user's turn that matches, waiting (up to the
// timeout) for it to be appended; nothing when the turn ends without one.
std::optional<agent::Event> AwaitEvent(agent::Store& store, const std::string& turnID,
                                       const std::function<bool(const agent::Event&)>& pred,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace pelmora::testing
