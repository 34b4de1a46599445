/*
 * Runs agent conversations. Agent checks the requests for threads, projects and turns, and
 * StartTurn creates the turn record and spawns a background Run for it. Run loads the stored
 * history, records the user message, then hands over to StepLoop, which streams model chunks into
 * items through TurnEvents, runs the requested tools, and compacts the history at most once after
 * an overflow. TurnEvents appends every event to the store and keeps track of items still open, so
 * finish can fail them. finish then waits for the title, saves the messages, publishes
 * turn.completed, releases the thread and fires the done signal, in that order. Run, StepLoop and
 * the meter share one history, hist_, and one meter, meter_.
 */
#include "agent/engine.h"

#include "agent/counts.h"
#include "agent/titles.h"
#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"

namespace pelmora::agent {

using base::LogError;
using base::LogWarn;

namespace {
// A compaction retry also uses up a step. Once all 32 are used, steps returns no error, so the
// turn ends as completed.
constexpr int kMaxSteps = 32;
// The limit is counted in characters, through RuneCount, not in bytes.
constexpr size_t kMaxTurnText = 32000;
constexpr size_t kMaxImages = 8;

}  // namespace

std::shared_ptr<Agent> New(Options opts) { return std::make_shared<Agent>(std::move(opts)); }

// completer_ is null when the model does not implement Completer.
Agent::Agent(Options opts) : opts_(std::move(opts)) { completer_ = dynamic_cast<Completer*>(opts_.model.get()); }

// The project is checked first, so an unknown or foreign project returns its error before anything
// is stored. The thread is returned together with the store's error, so its value is set even when
// the save failed.
Result<agent::Thread> Agent::CreateThread(const std::string& user, const NewThread& req) {
  if (!req.project_id.empty()) {
    auto p = opts_.store->Project(user, req.project_id);
    if (p.err) return Result<agent::Thread>(p.err);
  }
  agent::Thread t;
  t.id = base::NewID();
  t.user_id = user;
  t.title = base::clip(base::TrimSpace(req.title), 80);
  t.target = opts_.target;
  t.project_id = req.project_id;
  t.parent_id = req.parent_id;
  t.agent_name = base::clip(req.agent_name, 40);
  t.created_at = t.updated_at = base::Now();
  return Result<agent::Thread>(t, opts_.store->CreateThread(t));
}

Result<agent::Thread> Agent::StartThread(const std::string& user, const std::string& title) {
  NewThread req;
  req.title = title;
  return CreateThread(user, req);
}

// A name that is empty after trimming is refused. The project is then read back, so the caller
// gets the store's copy.
Result<agent::Project> Agent::CreateProject(const std::string& user, const std::string& name,
                                            const std::string& workspaceID) {
  std::string n = base::clip(base::TrimSpace(name), 60);
  if (n.empty()) return Result<agent::Project>(ErrInvalidRequest);
  agent::Project p;
  p.id = base::NewID();
  p.user_id = user;
  p.name = n;
  p.workspace_id = workspaceID;
  p.role = ToWire(ProjectRole::Owner);
  p.created_at = base::Now();
  if (auto err = opts_.store->CreateProject(p)) return Result<agent::Project>(err);
  return opts_.store->Project(user, p.id);
}

// An empty projectID skips the ownership check and is passed to the store as it is.
Error Agent::MoveThread(const std::string& user, const std::string& threadID, const std::string& projectID) {
  if (!projectID.empty()) {
    auto p = opts_.store->Project(user, projectID);
    if (p.err) return p.err;
  }
  return opts_.store->MoveThread(user, threadID, projectID);
}

Result<agent::Turn> Agent::StartTurn(const std::string& user, const std::string& threadID, const TurnInput& in) {
  std::string text = base::TrimSpace(in.text);
  // A turn needs text or at least one image. The text is counted after trimming, and the mode must
  // be valid.
  if ((text.empty() && in.images.empty()) || base::RuneCount(text) > kMaxTurnText || in.images.size() > kMaxImages ||
      !validMode(in.mode))
    return Result<agent::Turn>(ErrInvalidRequest);
  auto th = opts_.store->Thread(user, threadID);
  if (th.err) return Result<agent::Turn>(th.err);
  for (const auto& id : in.images) {
    // Without a blob store, every image is refused. Each image must already exist for this user.
    if (!opts_.blobs || opts_.blobs->GetBlob(user, id).err) return Result<agent::Turn>(ErrInvalidRequest);
  }
  agent::Turn turn;
  // The turn outlives the request; only Interrupt, its lead and shutdown end it.
  auto [ctx, cancel] = base::WithCancel(root());
  SignalPtr done = base::NewSignal();
  // The turn record is created inside Add's callback, so it exists only if Add admits the turn.
  // Add's own error is returned as it is.
  Error added = turns_.Add(threadID, cancel, done, [&]() -> Result<std::string> {
    turn.id = base::NewID();
    turn.thread_id = threadID;
    turn.status = TurnStatus::Running;
    turn.created_at = base::Now();
    if (auto err = opts_.store->CreateTurn(turn)) return err;
    return turn.id;
  });
  if (added) return Result<agent::Turn>(added);
  auto run = std::make_shared<Run>(this, turn, th.value, user, in.mode, done);
  Event started;
  started.type = EventType::TurnStarted;
  started.turn = turn;
  // turn.started is appended before the task is spawned, so it comes before every event the loop
  // emits.
  run->events().emit(started);
  std::vector<std::string> images = in.images;
  // A running turn keeps the engine alive.
  auto task = [keep = weak_from_this().lock(), run, ctx = ctx, text, images] { run->loop(ctx, text, images); };
  if (!spawn("turn " + turn.id, task)) {
    // Shutting down: the turn ends at once, interrupted, on this thread.
    cancel();
    // The context is already cancelled, so the steps end at once and finish records the turn as
    // interrupted.
    task();
  }
  return turn;
}

// TurnState checks that the user can see the turn. The cancel's own result is not used, so a turn
// that has already ended still gets a null Error.
Error Agent::Interrupt(const std::string& user, const std::string& turnID) {
  auto r = TurnState(*opts_.store, user, turnID);
  if (r.err) return r.err;
  turns_.CancelTurn(turnID);
  return nullptr;
}

// Returns the names of the tasks still running once the grace period is over.
std::vector<std::string> Agent::Shutdown(std::chrono::nanoseconds grace) {
  std::vector<std::string> left = tasks_.Shutdown(grace);
  for (const auto& name : left) LogWarn("agent shutdown", {{"task", name}, {"err", "still running"}});
  return left;
}

bool Agent::cancelThread(const std::string& threadID) { return turns_.CancelThread(threadID); }

Error Agent::DeleteThread(const std::string& user, const std::string& threadID) {
  auto th = opts_.store->Thread(user, threadID);
  if (th.err) return th.err;
  // Stop the thread's own turn and its sub-agents' turns, so that nothing
  // hidden keeps calling the model or running tools once the thread is gone.
  cancelThread(threadID);
  // Only direct children are cancelled. If the children cannot be listed, they are skipped and the
  // delete still goes ahead.
  if (auto kids = opts_.store->ListChildren(user, threadID); kids.ok())
    for (const auto& k : kids.value) cancelThread(k.id);
  return opts_.store->DeleteThread(user, threadID);
}

SignalPtr Agent::doneSignal(const std::string& threadID) { return turns_.Done(threadID); }

// steps_ gets references to events_, meter_, sub_agents_ and hist_, so the step loop writes into
// the same history and meter that finish later saves and totals.
Run::Run(Agent* a, agent::Turn t, agent::Thread th, std::string user, std::string m, SignalPtr d)
    : agent_(a), turn_(std::move(t)), thread_(std::move(th)), user_(std::move(user)), mode_(std::move(m)),
      done_(std::move(d)), meter_(a->options().store, a->options().pricing, user_, thread_.id, turn_.id),
      events_(a, turn_.id), sub_agents_(a, events_, user_, thread_, turn_.id),
      title_(a, meter_, user_, thread_.id, turn_.id),
      steps_(a, events_, meter_, sub_agents_, hist_, user_, thread_, turn_.id, mode_) {}

void TurnEvents::emit(Event e) { (void)append(std::move(e)); }

// Every event is stamped with this turn's id. A store failure is logged and also returned to
// callers that read the stored event.
Result<Event> TurnEvents::append(Event e) {
  e.turn_id = turn_id_;
  auto r = agent_->options().store->Append(std::move(e));
  if (r.err) LogError("agent append", {{"turn", turn_id_}, {"err", base::Text(r.err)}});
  return r;
}

void TurnEvents::delta(const Item& item, DeltaField field, const std::string& piece) {
  Event e;
  e.type = EventType::ItemDelta;
  e.item_id = item.id;
  e.field = ToWire(field);
  e.delta = piece;
  emit(std::move(e));
}

// The item gets a fresh id, which the caller sees because the item is passed by reference. The
// copy kept in open_ is what closeOpenItems fails if the item is never completed.
void TurnEvents::start(Item& item) {
  item.id = base::NewID();
  item.turn_id = turn_id_;
  item.status = ItemStatus::InProgress;
  {
    std::lock_guard g(open_mu_);
    open_[item.id] = item;
  }
  Event e;
  e.type = EventType::ItemStarted;
  e.item = item;
  emit(std::move(e));
}

void TurnEvents::complete(Item& item, ItemStatus status) {
  {
    std::lock_guard g(open_mu_);
    open_.erase(item.id);
  }
  item.status = status;
  Event e;
  e.type = EventType::ItemCompleted;
  e.item = item;
  emit(std::move(e));
}

// Returns the store's copy of the completed item when the append gives one back, and otherwise the
// item as it was sent.
Shared<agent::Item> TurnEvents::complete(Item&& item, ItemStatus status) {
  {
    std::lock_guard g(open_mu_);
    open_.erase(item.id);
  }
  item.status = status;
  Event e;
  e.type = EventType::ItemCompleted;
  e.item = std::move(item);
  Shared<agent::Item> sent = e.item;
  auto r = append(std::move(e));
  return r.ok() && r.value.item ? r.value.item : sent;
}

// The text is cleared so that only the store's copy holds it, built from the deltas the store
// logged. The caller reads the answer from the returned item.
Shared<agent::Item> TurnEvents::completeStreamed(Item&& item, ItemStatus status) {
  item.text.clear();
  item.streamed = std::make_shared<const StreamedText>();  // the store fills it in
  Shared<agent::Item> logged = complete(std::move(item), status);
  if (logged && logged->streamed && logged->streamed->deltas.empty()) logged->streamed.reset();  // not logged
  return logged;
}

// The map is swapped out under the lock and the items are completed outside it, because complete
// takes the same lock.
void TurnEvents::closeOpenItems() {
  std::map<std::string, Item> left;
  {
    std::lock_guard g(open_mu_);
    left.swap(open_);
  }
  if (left.empty()) return;
  // The store's copy holds the deltas that reached it; the started record is the fallback.
  for (auto& [id, item] : left) {
    if (auto r = agent_->options().store->TurnItem(turn_id_, id); r.ok()) item = std::move(r.value);
    complete(std::move(item), ItemStatus::Failed);
  }
}

// With both a system text and a memory block, they are joined by a blank line. With only one, that
// one is used as it is.
std::string Run::buildSystem() {
  std::string base = agent_->options().system ? agent_->options().system(thread_) : std::string();
  std::string mem = agent_->memoryBlock(user_, thread_);
  if (mem.empty()) return base;
  return base.empty() ? mem : base + "\n\n" + mem;
}

// Any exception from prepare or from the steps becomes an "internal: …" error, and finish always
// runs.
void Run::loop(const Ctx& ctx, const std::string& text, const std::vector<std::string>& imageIDs) {
  Error err;
  try {
    prepare(text, imageIDs);
    err = steps_.steps(ctx);
  } catch (...) {
    err = base::NewError("internal: " + base::CurrentExceptionText());
  }
  finish(err, text);
}

// History is loaded before the user message is recorded, so prior never holds the current text.
// setMemory runs before steps() builds the offered specs.
void Run::prepare(const std::string& text, const std::vector<std::string>& imageIDs) {
  loadHistory(text);
  mem_on_ = agent_->options().memory && agent_->memorySettings(user_).inject;
  steps_.setMemory(mem_on_);
  hist_.sys = buildSystem();
  recordUser(text, imageIDs);
}

void Run::loadHistory(const std::string& text) {
  auto hist = agent_->options().store->History(user_, thread_.id);
  // A history that fails to load is treated as empty, and the turn still runs.
  if (hist.err) {
    LogError("agent history", {{"turn", turn_.id}, {"err", base::Text(hist.err)}});
    hist.value.clear();
  }
  // A title is asked for only on a thread's first turn, and only if the thread has no title. The
  // request runs beside the steps, and finish waits for it.
  if (thread_.title.empty() && hist.value.empty()) title_.title(text, shared_from_this());
  hist_.prior = std::move(hist.value);
}

// The item shows the raw text and attachment URLs. The model's message gets the mode note appended
// and keeps the image ids, which nextRequest turns into data URLs.
void Run::recordUser(const std::string& text, const std::vector<std::string>& imageIDs) {
  Item user;
  user.type = ItemType::UserMessage;
  user.text = text;
  for (const auto& id : imageIDs) user.images.push_back(AttachmentURL(id));
  events_.start(user);
  events_.complete(user, ItemStatus::Completed);

  Message um;
  um.role = ToWire(Role::User);
  um.text = text + modeNote(mode_);
  um.images = imageIDs;
  hist_.msgs.push_back(std::move(um));
}

namespace {
// How a turn ended, from the error of its steps.
struct Outcome {
  TurnStatus status = TurnStatus::Completed;
  std::string code;  // the error code of a failed turn
};

// A cancelled context or an expired deadline counts as an interruption, with no code. Model errors
// are checked for sign-out before rate limiting. Any other error is logged and reported as
// "internal".
Outcome outcome(const std::string& turnID, const Error& err) {
  if (!err) return {};
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded))
    return {TurnStatus::Interrupted, ""};
  if (base::Is(err, ErrModel)) {
    LogWarn("agent model", {{"turn", turnID}, {"err", base::Text(err)}});
    // The model was out of reach because the user's sign-in is over: say so.
    if (base::Is(err, ErrSignedOut)) return {TurnStatus::Failed, "signed_out"};
    // The provider refused for too many requests: the user may try again shortly.
    if (base::Is(err, ErrRateLimited)) return {TurnStatus::Failed, "rate_limited"};
    return {TurnStatus::Failed, "model_error"};
  }
  LogError("agent turn", {{"turn", turnID}, {"err", base::Text(err)}});
  return {TurnStatus::Failed, "internal"};
}
}  // namespace

// Items are closed before turn.completed so that no item is left open after it. The title wait
// comes first so its usage is in the total. The turn is ended before publishing, and the thread is
// released before done fires.
void Run::finish(const Error& err, const std::string& text) {
  // Every path reaches turn.completed, and every item started before it is
  // completed, whatever threw.
  try {
    events_.closeOpenItems();
  } catch (const std::exception& ex) {
    LogError("agent turn", {{"turn", turn_.id}, {"err", std::string("closing items: ") + ex.what()}});
  }
  title_.wait();
  const Outcome out = outcome(turn_.id, err);
  save(out.status);
  agent_->turns().End(turn_.id, thread_.id);
  publish(out.status, out.code);
  agent_->turns().Release(thread_.id, done_);
  done_->Fire();
  if (out.status == TurnStatus::Completed && mem_on_) startAutoMemory(text);
}

// closeCalls runs on the history before it is saved. The messages are copied rather than moved
// only when automatic memory will read the answer afterwards. Children are stopped only for an
// interrupted turn, after the save.
void Run::save(TurnStatus status) {
  try {
    hist_.msgs = closeCalls(std::move(hist_.msgs));
    // They move into the store, unless automatic memory reads the answer after this.
    std::vector<Message> msgs;
    if (status == TurnStatus::Completed && mem_on_)
      msgs = hist_.msgs;
    else
      msgs = std::move(hist_.msgs);
    if (auto e = agent_->options().store->SaveMessages(turn_.id, std::move(msgs)))
      LogError("agent save messages", {{"turn", turn_.id}, {"err", base::Text(e)}});
    if (status == TurnStatus::Interrupted) sub_agents_.stopChildren();
  } catch (...) {
    LogError("agent save messages", {{"turn", turn_.id}, {"err", base::CurrentExceptionText()}});
  }
}

// If the usage total throws, the turn is still published, without usage.
void Run::publish(TurnStatus status, const std::string& code) {
  agent::Turn final = turn_;
  final.status = status;
  final.error = code;
  try {
    final.usage = total();
  } catch (...) {
    LogError("agent usage", {{"turn", turn_.id}, {"err", base::CurrentExceptionText()}});
  }
  final.completed_at = base::Now();
  turn_.status = status;
  turn_.error = code;
  Event fin;
  fin.type = EventType::TurnCompleted;
  fin.turn = final;
  events_.emit(std::move(fin));
}

// The last assistant message that has text or streamed pieces is the reply. Its text can be moved
// out because hist_ is cleared right after.
void Run::startAutoMemory(const std::string& text) {
  std::string reply;
  for (size_t i = hist_.msgs.size(); i-- > 0;)
    if (IsWord(hist_.msgs[i].role, Role::Assistant) && (!hist_.msgs[i].text.empty() || hist_.msgs[i].streamed)) {
      reply = hist_.msgs[i].streamed ? TextOf(hist_.msgs[i]) : std::move(hist_.msgs[i].text);
      break;
    }
  hist_ = {};  // saved: the history is not held while automatic memory runs
  agent_->spawn("auto memory " + turn_.id, [self = shared_from_this(), keep = agent_->weak_from_this().lock(), text,
                                            reply] { self->autoMemory(text, reply); });
}

// Read-only modes keep only read-only tools. Sub-agent tools are offered only on a top-level
// thread outside read-only mode. The memory spec is added last.
std::vector<ToolSpec> StepLoop::specs() {
  std::vector<ToolSpec> out;
  for (auto& s : Specs(agent_->options().tools))
    if (!readOnly() || readOnlyTool(s.name)) out.push_back(std::move(s));
  if (agent_->options().sub_agents && thread_.parent_id.empty() && !readOnly())
    for (auto& s : subAgentSpecs()) out.push_back(std::move(s));
  if (mem_on_) out.push_back(agent_->memorySpec());
  return out;
}

// images_ keeps each blob's data URL for the rest of the turn, so each blob is read and encoded
// once. Blobs that are missing or unreadable are left out without an error.
std::vector<Message> StepLoop::nextRequest() {
  std::vector<Message> out = hist_.messages();
  Blobs* blobs = agent_->options().blobs.get();
  if (!blobs) return out;
  for (auto& m : out) {
    for (const auto& id : m.images) {
      auto it = images_.find(id);
      if (it != images_.end()) {
        m.image_data.push_back(it->second);
        continue;
      }
      Blob b = blobs->GetBlob(user_, id);
      if (b.err || !b.data) continue;
      std::string url = "data:" + b.att.mime + ";base64," + base::Base64(*b.data);
      images_[id] = url;
      m.image_data.push_back(std::move(url));
    }
  }
  return out;
}

namespace {
// Per-step state of the chunk callback.
struct StepState {
  std::optional<Item> reasoning;
  std::optional<Item> message;
  std::map<std::string, Item> hosted;
  std::vector<ToolCall> calls;
  std::optional<CallUsage> usage;
  Json server;
  // all_reasoning keeps growing for the cap and the meter. kept_reasoning is cleared at each
  // step_done, so only reasoning after the last one is stored with the message.
  std::string all_reasoning, kept_reasoning;
  size_t answer_bytes = 0;   // the answer's text is held by the store alone while it streams
  TokenTally answer_tokens;  // its estimate, counted as it streams
};

// The part of piece that fits into a text of `held` bytes under cap, cut
// at a character boundary.
std::string_view underCap(std::string_view piece, size_t held, size_t cap) {
  if (held + piece.size() <= cap) return piece;
  size_t n = held < cap ? cap - held : 0;
  while (n > 0 && n < piece.size() && (static_cast<unsigned char>(piece[n]) & 0xC0) == 0x80) --n;
  return piece.substr(0, n);
}
Error pastCap(const char* what, size_t cap) {
  return base::WrapText(ErrModel, ErrModel->text + ": " + what + " longer than " + std::to_string(cap) + " bytes");
}
}  // namespace

// fit runs before every request. sent is the history length when the request was built, and it is
// stored as last_sent along with the measured input tokens. post_compact takes only the first
// measured value after it has been reset below zero.
Error StepLoop::steps(const Ctx& ctx) {
  const std::vector<ToolSpec> offered = specs();
  bool reminded = false, compactedOnce = false;
  const size_t cap = agent_->options().max_answer;
  for (int step = 0; step < kMaxSteps; ++step) {
    if (auto err = fit(ctx, offered)) return err;
    std::vector<Message> request = nextRequest();
    int sent = static_cast<int>(hist_.msgs.size());
    StepState st;
    Time startedAt = base::Now();

    auto closeReasoning = [&] {
      if (st.reasoning) {
        if (st.reasoning->status == ItemStatus::InProgress) events_.complete(*st.reasoning, ItemStatus::Completed);
        st.reasoning.reset();
      }
    };
    // Each chunk is handled as one kind only, checked in this order. Once the reasoning or answer
    // passes the cap, the part that fits is still delivered, and a pastCap error is returned to
    // Stream.
    auto onChunk = [&](const Chunk& c) -> Error {
      if (!c.reasoning.empty()) {
        if (!st.reasoning) {
          st.reasoning.emplace();
          st.reasoning->type = ItemType::Reasoning;
          events_.start(*st.reasoning);
        }
        std::string_view part = underCap(c.reasoning, st.all_reasoning.size(), cap);
        st.reasoning->text += part;
        st.all_reasoning += part;
        st.kept_reasoning += part;
        if (!part.empty()) events_.delta(*st.reasoning, DeltaField::Text, std::string(part));
        if (part.size() < c.reasoning.size()) return pastCap("reasoning", cap);
      } else if (!c.text.empty()) {
        closeReasoning();
        if (!st.message) {
          st.message.emplace();
          st.message->type = ItemType::AgentMessage;
          events_.start(*st.message);
        }
        std::string_view part = underCap(c.text, st.answer_bytes, cap);
        st.answer_bytes += part.size();
        st.answer_tokens.Add(part);
        if (!part.empty()) events_.delta(*st.message, DeltaField::Text, std::string(part));
        if (part.size() < c.text.size()) return pastCap("answer", cap);
      } else if (c.step_done) {
        closeReasoning();
        st.kept_reasoning.clear();
      } else if (c.server) {
        closeReasoning();
        hosted(st.hosted, *c.server);
      } else if (!c.server_record.is_null()) {
        st.server = c.server_record;
      } else if (c.call) {
        st.calls.push_back(*c.call);
      } else if (c.usage) {
        st.usage = c.usage;
      }
      return nullptr;
    };

    Error streamErr = agent_->options().model->Stream(ctx, request, offered, onChunk);
    // This runs before the error check, so every step, failed or not, reaches the meter with
    // whatever usage arrived.
    meter_.Step(st.usage, request, offered, st.all_reasoning, st.answer_tokens.Tokens(), startedAt);
    request = {};  // the copy of the history goes before the step's tools run
    bool measured = st.usage && !st.usage->estimated;
    if (measured) {
      hist_.last_input = SatAdd(st.usage->cache_hit, st.usage->cache_miss);
      hist_.last_sent = sent;
      if (hist_.post_compact < 0) hist_.post_compact = hist_.last_input;
    }
    Message am;
    am.role = ToWire(Role::Assistant);
    am.reasoning = st.kept_reasoning;
    am.server = st.server;
    if (measured) am.prompt_tokens = SatAdd(st.usage->cache_hit, st.usage->cache_miss);

    // Hosted items still open are always failed, whatever status the answer gets.
    auto finish = [&](ItemStatus status) {
      if (st.reasoning && st.reasoning->status == ItemStatus::InProgress) events_.complete(*st.reasoning, status);
      if (st.message && st.message->status == ItemStatus::InProgress) {
        // The answer goes into its item.completed as the pieces it streamed
        // in, never joined on the way, and so into its message: it is joined
        // only for a further step, or once the saved messages are read.
        const Shared<Item> done = events_.completeStreamed(std::move(*st.message), status);  // read only
        am.text = done->text;
        am.streamed = done->streamed;
        st.message.reset();
      }
      for (auto& [id, item] : st.hosted)
        if (item.status == ItemStatus::InProgress) events_.complete(item, ItemStatus::Failed);
    };

    if (streamErr) {
      // An overflow is retried through compaction only when the turn has not been cancelled, no
      // compaction has happened yet, and no reasoning or answer item has started. Any open hosted
      // items are failed first.
      if (!ctx->IsDone() && !compactedOnce && isOverflow(streamErr) && !st.reasoning && !st.message) {
        finish(ItemStatus::Failed);
        if (auto err = compact(ctx)) return err;
        compactedOnce = true;
        continue;
      }
      // After a cancel, the context's error replaces the stream's, so outcome reports an
      // interruption.
      if (ctx->IsDone()) streamErr = ctx->Err();
      finish(ItemStatus::Failed);
      // A partial assistant message is kept in the history only if anything of it arrived.
      if (!am.text.empty() || am.streamed || !am.reasoning.empty() || !am.server.is_null())
        hist_.msgs.push_back(std::move(am));
      return streamErr;
    }
    finish(ItemStatus::Completed);
    am.calls = st.calls;
    // Another request is made when tools were called, or, once per turn, when a top-level lead's
    // children are still running. That last case adds the reminder as a user message.
    const bool further = !st.calls.empty() || (!reminded && agent_->options().sub_agents && thread_.parent_id.empty() &&
                                               sub_agents_.childrenRunning());
    // Whole joins the streamed text, because the next request must send it in full.
    hist_.msgs.push_back(further ? Whole(std::move(am)) : std::move(am));  // the next request sends the text
    if (!st.calls.empty()) {
      for (const auto& c : st.calls) {
        auto r = call(ctx, c.id, c.name, c.args);
        // Only a cancelled context makes call return an error. Tool failures come back as text for
        // the model.
        if (r.err) return r.err;
        Message tm;
        tm.role = ToWire(Role::Tool);
        tm.call_id = c.id;
        tm.text = r.value;
        hist_.msgs.push_back(std::move(tm));
      }
      continue;
    }
    if (further) {
      Message rm;
      rm.role = ToWire(Role::User);
      rm.text = kSubAgentReminder;
      hist_.msgs.push_back(std::move(rm));
      reminded = true;
      continue;
    }
    return nullptr;
  }
  return nullptr;
}

// Records are matched by server call id. The first record starts the item, and the first done
// record completes it. Only search actions are counted as web_search.
void StepLoop::hosted(std::map<std::string, Item>& items, const ServerCall& sc) {
  auto it = items.find(sc.id);
  if (it == items.end()) {
    Item item;
    item.type = ItemType::WebSearch;
    item.action = sc.action;
    item.query = sc.query;
    item.url = sc.url;
    it = items.emplace(sc.id, item).first;
    events_.start(it->second);
  }
  if (!sc.done) return;
  Item& item = it->second;
  if (item.status != ItemStatus::InProgress) return;  // a repeated completion record changes nothing
  if (!sc.url.empty()) item.url = sc.url;
  item.title = sc.title;
  item.results = sc.results;
  events_.complete(item, sc.failed ? ItemStatus::Failed : ItemStatus::Completed);
  if (IsWord(item.action, Action::Search)) meter_.CountTool("web_search", 0);
}

namespace {
// A command item keeps at most the first and the last kKeptOutput bytes of
// its output, with one marker line between them; deltas stop at the cap.
constexpr size_t kKeptOutput = 512 * 1024;

// The length of the longest prefix of s of at most n bytes that ends on a character boundary.
size_t runeFloor(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

struct OutputCap {
  bool capped = false;
  std::string tail;      // output after the cap, its last kKeptOutput bytes at least
  uint64_t dropped = 0;  // bytes cut from the front of tail

  // The part of piece that still goes into the item and its deltas.
  std::string_view Take(std::string& output, std::string_view piece) {
    if (!capped) {
      size_t room = output.size() >= kKeptOutput ? 0 : kKeptOutput - output.size();
      if (piece.size() <= room) return piece;
      capped = true;
      size_t cut = runeFloor(piece, room);
      tail.append(piece.substr(cut));
      return piece.substr(0, cut);
    }
    tail.append(piece);
    if (tail.size() > 2 * kKeptOutput) keepLast();
    return {};
  }
  // Puts the kept tail behind the item's output when the command has ended.
  void Finish(std::string& output) {
    if (!capped) return;
    if (tail.size() > kKeptOutput) keepLast();
    if (dropped > 0) output += "\n[" + std::to_string(dropped) + " bytes of output not kept]\n";
    output += tail;
    tail.clear();
    tail.shrink_to_fit();
  }

 private:
  // The cut moves forward past continuation bytes so that the tail starts on a character. dropped
  // counts every byte removed.
  void keepLast() {
    size_t cut = tail.size() - kKeptOutput;
    while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
    dropped += cut;
    tail.erase(0, cut);
  }
};
}  // namespace

Result<std::string> StepLoop::call(const Ctx& ctx, const std::string& id, const std::string& name, const Json& args) {
  // The memory tool stays allowed in read-only modes.
  if (readOnly() && !readOnlyTool(name) && name != "memory")
    return name + " is not available in " + mode_ + " mode (read-only)";
  // A top-level lead's sub-agent tools are handled before the workspace tools, so a workspace tool
  // with the same name is never reached there.
  if (agent_->options().sub_agents && thread_.parent_id.empty())
    for (const char* n : kSubAgentTools)
      if (name == n) return sub_agents_.agentCall(ctx, id, name, args);
  if (mem_on_ && name == "memory") return memoryCall(ctx, id, name, args);
  auto tit = agent_->options().tools.find(name);
  // Unknown tools and invalid arguments are returned to the model as text, and the turn goes on.
  if (tit == agent_->options().tools.end()) return "unknown tool: " + name;
  Tool& tool = *tit->second;
  ToolCall tc;
  tc.id = id;
  tc.name = name;
  tc.args = args;
  Item item;
  if (auto err = tool.Begin(tc, item)) return "invalid arguments: " + base::Text(err);
  events_.start(item);
  Result<std::string> r;
  OutputCap cap;
  try {
    r = tool.Run(ctx, ToolScope{thread_, turn_id_}, tc, item, [&](const std::string& piece) {
      std::string_view kept = cap.Take(item.output, piece);
      if (kept.empty()) return;
      item.output.append(kept);
      events_.delta(item, DeltaField::Output, std::string(kept));
    });
  } catch (const std::exception& ex) {
    r = Result<std::string>(base::NewError(std::string("internal: ") + ex.what()));
  }
  cap.Finish(item.output);
  // A cancel during the run fails the item and returns the context's error, which ends the steps.
  if (ctx->IsDone()) {
    events_.complete(item, ItemStatus::Failed);
    return Result<std::string>(ctx->Err());
  }
  // A failed tool, including one that threw, fails its item and is reported to the model as
  // "error: …". Only successful runs are metered.
  if (r.err) {
    events_.complete(item, ItemStatus::Failed);
    return "error: " + base::Text(r.err);
  }
  events_.complete(item, ItemStatus::Completed);
  meter_.Tool(name);
  return r.value;
}

}  // namespace pelmora::agent
