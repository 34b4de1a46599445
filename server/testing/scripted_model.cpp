/*
 * Implements the scripted model and the test harness. Stream plays queued steps in order, records
 * each request, and answers "(end of script)" once the steps run out. Harness builds an agent on
 * an in-memory store so that Wait can follow a turn's events, and RunTurn starts a thread when
 * needed, starts a turn and collects its log. ThreadModel sends each call to its own script keyed
 * by the first user message's text, and AwaitEvent polls a store for one matching event.
 */
#include "testing/scripted_model.h"

namespace pelmora::testing {

using namespace pelmora::agent;

void ScriptedModel::Add(ScriptStep s) {
  std::lock_guard g(mu_);
  steps_.push_back(std::move(s));
}

void ScriptedModel::AddText(const std::string& text) { Add({{TextChunk(text)}, nullptr, nullptr}); }

void ScriptedModel::AddCall(const std::string& id, const std::string& name, const base::Json& args) {
  Add({{CallChunk(id, name, args)}, nullptr, nullptr});
}

base::Error ScriptedModel::Stream(const base::Ctx& ctx, const std::vector<Message>& msgs,
                                  const std::vector<ToolSpec>& specs, const ChunkFn& onChunk) {
  ScriptStep step;
  {
    std::lock_guard g(mu_);
    requests_.push_back(msgs);
    specs_.push_back(specs);
    if (next_ < steps_.size()) {
      // The step is copied under mu_ and played after the lock is released, so onChunk may call
      // Requests or SpecsSeen, which take the same non-recursive mutex.
      step = steps_[next_++];
    } else {
      step.chunks.push_back(TextChunk("(end of script)"));
    }
  }
  for (const auto& c : step.chunks) {
    if (ctx->IsDone()) return ctx->Err();
    if (auto err = onChunk(c)) return err;
  }
  // A gate holds the step open after its chunks until the gate fires or the context ends;
  // cancellation then takes precedence over step.err.
  if (step.gate) {
    base::WaitAny({step.gate, ctx->Done()});
    if (ctx->IsDone()) return ctx->Err();
  }
  return step.err;
}

std::vector<std::vector<Message>> ScriptedModel::Requests() {
  std::lock_guard g(mu_);
  return requests_;
}

std::vector<std::vector<ToolSpec>> ScriptedModel::SpecsSeen() {
  std::lock_guard g(mu_);
  return specs_;
}

Chunk TextChunk(const std::string& s) {
  Chunk c;
  c.text = s;
  return c;
}

Chunk ReasoningChunk(const std::string& s) {
  Chunk c;
  c.reasoning = s;
  return c;
}

Chunk CallChunk(const std::string& id, const std::string& name, const base::Json& args) {
  Chunk c;
  c.call = ToolCall{id, name, args, ""};
  return c;
}

Harness::Harness(Options opts) {
  // A given store is kept only if it is an InMemoryStore, because Wait follows events on it.
  // Otherwise a new one replaces it and also serves as the blob store when none was set.
  store = opts.store ? std::dynamic_pointer_cast<InMemoryStore>(opts.store) : nullptr;
  if (!store) {
    store = NewInMemoryStore();
    opts.store = store;
    if (!opts.blobs) opts.blobs = store;
  }
  if (opts.target.empty()) opts.target = "local";
  agent = New(std::move(opts));
}

Harness::~Harness() {
  if (agent) (void)agent->Shutdown(std::chrono::seconds(60));
}

std::vector<Event> Harness::Wait(const std::string& turnID) {
  std::vector<Event> log;
  (void)Follow(base::Background(), *store, kLocalUserID, turnID, 0, std::chrono::seconds(60),
               [&](const Event* e) -> base::Error {
                 if (e) log.push_back(*e);
                 return nullptr;
               });
  return log;
}

std::vector<Event> Harness::RunTurn(const std::string& text, const std::string& mode, std::string* threadID) {
  // An empty or absent threadID starts a new thread, and its id is written back so later turns can
  // continue in it.
  std::string tid = threadID && !threadID->empty() ? *threadID : std::string();
  if (tid.empty()) {
    auto th = agent->StartThread(kLocalUserID, "");
    if (th.err) return {};
    tid = th.value.id;
    if (threadID) *threadID = tid;
  }
  TurnInput in;
  in.text = text;
  in.mode = mode;
  auto turn = agent->StartTurn(kLocalUserID, tid, in);
  if (turn.err) return {};
  return Wait(turn.value.id);
}

Turn FinalTurn(const std::vector<Event>& log) {
  // The search runs from the end, so the last completed turn wins; with none, a default Turn is
  // returned.
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (it->type == EventType::TurnCompleted && it->turn) return *it->turn;
  return Turn{};
}

std::vector<Item> CompletedItems(const std::vector<Event>& log) {
  std::vector<Item> out;
  for (const auto& e : log)
    if (e.type == EventType::ItemCompleted && e.item) out.push_back(*e.item);
  return out;
}

ScriptedModel& ThreadModel::For(const std::string& firstUserText) {
  std::lock_guard g(mu_);
  auto& m = routes_[firstUserText];
  if (!m) m = std::make_unique<ScriptedModel>();
  return *m;
}

base::Error ThreadModel::Stream(const base::Ctx& ctx, const std::vector<agent::Message>& msgs,
                                const std::vector<agent::ToolSpec>& specs, const agent::ChunkFn& onChunk) {
  std::string key;
  // Only the first user message keys the route; with no user message the key is empty.
  for (const auto& m : msgs)
    if (m.role == "user") {
      key = m.text;
      break;
    }
  return For(key).Stream(ctx, msgs, specs, onChunk);
}

std::optional<agent::Event> AwaitEvent(agent::Store& store, const std::string& turnID,
                                       const std::function<bool(const agent::Event&)>& pred,
                                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int64_t since = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = store.Events(agent::kLocalUserID, turnID, since);
    if (r.err) return std::nullopt;
    for (const auto& e : r.events) {
      // since follows the last seen event, so the next poll asks only for later ones.
      since = e.seq;
      if (pred(e)) return e;
    }
    // A finished turn with no match ends the wait early; otherwise wake is awaited for at most a
    // second before the next poll.
    if (r.done) return std::nullopt;
    r.wake->WaitFor(std::chrono::seconds(1));
  }
  return std::nullopt;
}

}  // namespace pelmora::testing
