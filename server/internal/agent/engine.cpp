#include "agent/engine.h"


#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"

namespace pelmora::agent {

using base::LogError;
using base::LogWarn;

namespace {
constexpr int kMaxSteps = 32;
constexpr size_t kMaxTurnText = 32000;
constexpr size_t kMaxImages = 8;

}  // namespace

std::shared_ptr<Agent> New(Options opts) { return std::make_shared<Agent>(std::move(opts)); }

Agent::Agent(Options opts) : opts_(std::move(opts)) {
  completer_ = dynamic_cast<Completer*>(opts_.Model.get());
}

Result<agent::Thread> Agent::CreateThread(const std::string& user, const NewThread& req) {
  if (!req.ProjectID.empty()) {
    auto p = opts_.Store->Project(user, req.ProjectID);
    if (p.err) return Result<agent::Thread>(p.err);
  }
  agent::Thread t;
  t.ID = base::NewID();
  t.UserID = user;
  t.Title = base::clip(base::TrimSpace(req.Title), 80);
  t.Target = opts_.Target;
  t.ProjectID = req.ProjectID;
  t.ParentID = req.ParentID;
  t.AgentName = base::clip(req.AgentName, 40);
  t.CreatedAt = t.UpdatedAt = base::Now();
  return Result<agent::Thread>(t, opts_.Store->CreateThread(t));
}

Result<agent::Thread> Agent::StartThread(const std::string& user, const std::string& title) {
  NewThread req;
  req.Title = title;
  return CreateThread(user, req);
}

Result<agent::Project> Agent::CreateProject(const std::string& user, const std::string& name,
                                            const std::string& workspaceID) {
  std::string n = base::clip(base::TrimSpace(name), 60);
  if (n.empty()) return Result<agent::Project>(ErrInvalidRequest);
  agent::Project p;
  p.ID = base::NewID();
  p.UserID = user;
  p.Name = n;
  p.WorkspaceID = workspaceID;
  p.Role = "owner";
  p.CreatedAt = base::Now();
  if (auto err = opts_.Store->CreateProject(p)) return Result<agent::Project>(err);
  return opts_.Store->Project(user, p.ID);
}

Error Agent::MoveThread(const std::string& user, const std::string& threadID, const std::string& projectID) {
  if (!projectID.empty()) {
    auto p = opts_.Store->Project(user, projectID);
    if (p.err) return p.err;
  }
  return opts_.Store->MoveThread(user, threadID, projectID);
}

Result<agent::Turn> Agent::StartTurn(const std::string& user, const std::string& threadID, const TurnInput& in) {
  std::string text = base::TrimSpace(in.Text);
  if ((text.empty() && in.Images.empty()) || base::RuneCount(text) > kMaxTurnText ||
      in.Images.size() > kMaxImages || !(in.Mode.empty() || in.Mode == "plan" || in.Mode == "ask"))
    return Result<agent::Turn>(ErrInvalidRequest);
  auto th = opts_.Store->Thread(user, threadID);
  if (th.err) return Result<agent::Turn>(th.err);
  for (const auto& id : in.Images) {
    if (!opts_.Blobs || opts_.Blobs->GetBlob(user, id).Err) return Result<agent::Turn>(ErrInvalidRequest);
  }
  agent::Turn turn;
  // The turn outlives the request; only Interrupt, its lead and shutdown end it.
  auto [ctx, cancel] = base::WithCancel(root());
  SignalPtr done = base::NewSignal();
  {
    std::lock_guard g(mu_);
    if (active_.count(threadID)) return Result<agent::Turn>(ErrThreadBusy);
    turn.ID = base::NewID();
    turn.ThreadID = threadID;
    turn.Status = TurnStatus::Running;
    turn.CreatedAt = base::Now();
    if (auto err = opts_.Store->CreateTurn(turn)) return Result<agent::Turn>(err);
    running_[turn.ID] = cancel;
    active_[threadID] = turn.ID;
    done_[threadID] = done;
  }
  auto run = std::make_shared<Run>(this, turn, th.value, user, in.Mode, done);
  Event started;
  started.Type = EventType::TurnStarted;
  started.Turn = turn;
  run->emit(started);
  std::vector<std::string> images = in.Images;
  // A running turn keeps the engine alive.
  auto task = [keep = weak_from_this().lock(), run, ctx = ctx, text, images] { run->loop(ctx, text, images); };
  if (!spawn("turn " + turn.ID, task)) {
    // Shutting down: the turn ends at once, interrupted, on this thread.
    cancel();
    task();
  }
  return turn;
}

Error Agent::Interrupt(const std::string& user, const std::string& turnID) {
  auto r = opts_.Store->Events(user, turnID, int64_t(1) << 62);
  if (r.Err) return r.Err;
  std::function<void()> cancel;
  {
    std::lock_guard g(mu_);
    auto it = running_.find(turnID);
    if (it != running_.end()) cancel = it->second;
  }
  if (cancel) cancel();
  return nullptr;
}

std::vector<std::string> Agent::Shutdown(std::chrono::nanoseconds grace) {
  std::vector<std::string> left = tasks_.Shutdown(grace);
  for (const auto& name : left) LogWarn("agent shutdown", {{"task", name}, {"err", "still running"}});
  return left;
}

bool Agent::cancelThread(const std::string& threadID) {
  std::function<void()> cancel;
  {
    std::lock_guard g(mu_);
    auto a = active_.find(threadID);
    if (a != active_.end()) {
      auto it = running_.find(a->second);
      if (it != running_.end()) cancel = it->second;
    }
  }
  if (cancel) cancel();
  return static_cast<bool>(cancel);
}

Error Agent::DeleteThread(const std::string& user, const std::string& threadID) {
  auto th = opts_.Store->Thread(user, threadID);
  if (th.err) return th.err;
  // Stop the thread's own turn and its sub-agents' turns, so that nothing
  // hidden keeps calling the model or running tools once the thread is gone.
  cancelThread(threadID);
  if (auto kids = opts_.Store->ListChildren(user, threadID); kids.ok())
    for (const auto& k : kids.value) cancelThread(k.ID);
  return opts_.Store->DeleteThread(user, threadID);
}

SignalPtr Agent::doneSignal(const std::string& threadID) {
  std::lock_guard g(mu_);
  auto it = done_.find(threadID);
  return it == done_.end() ? nullptr : it->second;
}

Run::Run(Agent* a, agent::Turn t, agent::Thread th, std::string user, std::string m, SignalPtr d)
    : agent_(a), turn_(std::move(t)), thread_(std::move(th)), user_(std::move(user)), mode_(std::move(m)),
      done_(std::move(d)) {}

void Run::emit(Event e) {
  e.TurnID = turn_.ID;
  auto r = agent_->opts_.Store->Append(std::move(e));
  if (r.err) LogError("agent append", {{"turn", turn_.ID}, {"err", base::Text(r.err)}});
}

void Run::delta(const Item& item, const std::string& field, const std::string& piece) {
  Event e;
  e.Type = EventType::ItemDelta;
  e.ItemID = item.ID;
  e.Field = field;
  e.Delta = piece;
  emit(std::move(e));
}

void Run::start(Item& item) {
  item.ID = base::NewID();
  item.TurnID = turn_.ID;
  item.Status = ItemStatus::InProgress;
  {
    std::lock_guard g(openMu_);
    open_[item.ID] = item;
  }
  Event e;
  e.Type = EventType::ItemStarted;
  e.Item = item;
  emit(std::move(e));
}

void Run::complete(Item& item, ItemStatus status) {
  {
    std::lock_guard g(openMu_);
    open_.erase(item.ID);
  }
  item.Status = status;
  Event e;
  e.Type = EventType::ItemCompleted;
  e.Item = item;
  emit(std::move(e));
}

void Run::closeOpenItems() {
  std::map<std::string, Item> left;
  {
    std::lock_guard g(openMu_);
    left.swap(open_);
  }
  if (left.empty()) return;
  // The store's copy holds the deltas that reached it; the started record is the fallback.
  if (auto d = agent_->opts_.Store->ReadThread(user_, thread_.ID); d.ok())
    for (const auto& td : d.value.Turns)
      if (td.Turn.ID == turn_.ID)
        for (const auto& it : td.Items)
          if (auto l = left.find(it.ID); l != left.end()) l->second = it;
  for (auto& [id, item] : left) complete(item, ItemStatus::Failed);
}

std::string Run::buildSystem() {
  std::string base = agent_->opts_.System ? agent_->opts_.System(thread_) : std::string();
  std::string mem = agent_->memoryBlock(user_, thread_);
  if (mem.empty()) return base;
  return base.empty() ? mem : base + "\n\n" + mem;
}

void Run::loop(const Ctx& ctx, const std::string& text, const std::vector<std::string>& imageIDs) {
  Error err;
  Store& store = *agent_->opts_.Store;
  try {
    auto hist = store.Messages(user_, thread_.ID);
    if (hist.err) {
      LogError("agent history", {{"turn", turn_.ID}, {"err", base::Text(hist.err)}});
      hist.value.clear();
    }
    if (thread_.Title.empty() && hist.value.empty()) title(text);
    size_t from = 0;
    for (size_t i = hist.value.size(); i-- > 0;)
      if (hist.value[i].Compacted) {
        from = i;
        break;
      }
    hist_.prior.assign(hist.value.begin() + static_cast<long>(from), hist.value.end());
    memOn_ = agent_->opts_.Memory && agent_->memorySettings(user_).Inject;
    hist_.sys = buildSystem();

    Item user;
    user.Type = ItemType::UserMessage;
    user.Text = text;
    for (const auto& id : imageIDs) user.Images.push_back(AttachmentURL(id));
    start(user);
    complete(user, ItemStatus::Completed);

    Message um;
    um.Role = "user";
    um.Text = text + modeNote(mode_);
    um.Images = imageIDs;
    hist_.msgs.push_back(std::move(um));

    err = steps(ctx);
  } catch (...) {
    err = base::NewError("internal: " + base::CurrentExceptionText());
  }
  // From here on every path reaches turn.completed, and every item started
  // before it is completed, whatever threw.
  try {
    closeOpenItems();
  } catch (const std::exception& ex) {
    LogError("agent turn", {{"turn", turn_.ID}, {"err", std::string("closing items: ") + ex.what()}});
  }
  if (titleDone_) titleDone_->Wait();
  TurnStatus status = TurnStatus::Completed;
  std::string code;
  if (err) {
    if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded) ||
        false) {
      status = TurnStatus::Interrupted;
    } else if (base::Is(err, ErrModel)) {
      LogWarn("agent model", {{"turn", turn_.ID}, {"err", base::Text(err)}});
      status = TurnStatus::Failed;
      code = "model_error";
    } else {
      LogError("agent turn", {{"turn", turn_.ID}, {"err", base::Text(err)}});
      status = TurnStatus::Failed;
      code = "internal";
    }
  }
  try {
    if (auto e = store.SaveMessages(turn_.ID, closeCalls(hist_.msgs)))
      LogError("agent save messages", {{"turn", turn_.ID}, {"err", base::Text(e)}});
    if (status == TurnStatus::Interrupted) stopChildren();
  } catch (...) {
    LogError("agent save messages", {{"turn", turn_.ID}, {"err", base::CurrentExceptionText()}});
  }
  {
    std::lock_guard g(agent_->mu_);
    agent_->running_.erase(turn_.ID);
    agent_->active_.erase(thread_.ID);
  }
  agent::Turn final = turn_;
  final.Status = status;
  final.Error = code;
  try {
    final.Usage = total();
  } catch (...) {
    LogError("agent usage", {{"turn", turn_.ID}, {"err", base::CurrentExceptionText()}});
  }
  final.CompletedAt = base::Now();
  turn_.Status = status;
  turn_.Error = code;
  Event fin;
  fin.Type = EventType::TurnCompleted;
  fin.Turn = final;
  emit(std::move(fin));
  {
    std::lock_guard g(agent_->mu_);
    auto it = agent_->done_.find(thread_.ID);
    if (it != agent_->done_.end() && it->second == done_) agent_->done_.erase(it);
  }
  done_->Fire();
  if (status == TurnStatus::Completed && memOn_) {
    std::string reply;
    for (size_t i = hist_.msgs.size(); i-- > 0;)
      if (hist_.msgs[i].Role == "assistant" && !hist_.msgs[i].Text.empty()) {
        reply = hist_.msgs[i].Text;
        break;
      }
    agent_->spawn("auto memory " + turn_.ID, [self = shared_from_this(), keep = agent_->weak_from_this().lock(), text,
                                              reply] { self->autoMemory(text, reply); });
  }
}

std::vector<ToolSpec> Run::specs() {
  std::vector<ToolSpec> out;
  for (auto& s : Specs(agent_->opts_.Tools))
    if (!readOnly() || readOnlyTool(s.Name)) out.push_back(std::move(s));
  if (agent_->opts_.SubAgents && thread_.ParentID.empty() && !readOnly())
    for (auto& s : subAgentSpecs()) out.push_back(std::move(s));
  if (memOn_) out.push_back(agent_->memorySpec());
  return out;
}

std::vector<Message> Run::nextRequest() {
  std::vector<Message> out = hist_.messages();
  Blobs* blobs = agent_->opts_.Blobs.get();
  if (!blobs) return out;
  for (auto& m : out) {
    for (const auto& id : m.Images) {
      auto it = images_.find(id);
      if (it != images_.end()) {
        m.ImageData.push_back(it->second);
        continue;
      }
      Blob b = blobs->GetBlob(user_, id);
      if (b.Err || !b.Data) continue;
      std::string url = "data:" + b.Att.Mime + ";base64," + base::Base64(*b.Data);
      images_[id] = url;
      m.ImageData.push_back(std::move(url));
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
  std::string allReasoning, keptReasoning;
};
}  // namespace

Error Run::steps(const Ctx& ctx) {
  const std::vector<ToolSpec> offered = specs();
  bool reminded = false, compactedOnce = false;
  for (int step = 0; step < kMaxSteps; ++step) {
    if (auto err = fit(ctx, offered)) return err;
    std::vector<Message> request = nextRequest();
    int sent = static_cast<int>(hist_.msgs.size());
    StepState st;
    Time startedAt = base::Now();

    auto closeReasoning = [&] {
      if (st.reasoning) {
        if (st.reasoning->Status == ItemStatus::InProgress) complete(*st.reasoning, ItemStatus::Completed);
        st.reasoning.reset();
      }
    };
    auto onChunk = [&](const Chunk& c) -> Error {
      if (!c.Reasoning.empty()) {
        if (!st.reasoning) {
          st.reasoning.emplace();
          st.reasoning->Type = ItemType::Reasoning;
          start(*st.reasoning);
        }
        st.reasoning->Text += c.Reasoning;
        st.allReasoning += c.Reasoning;
        st.keptReasoning += c.Reasoning;
        delta(*st.reasoning, "text", c.Reasoning);
      } else if (!c.Text.empty()) {
        closeReasoning();
        if (!st.message) {
          st.message.emplace();
          st.message->Type = ItemType::AgentMessage;
          start(*st.message);
        }
        st.message->Text += c.Text;
        delta(*st.message, "text", c.Text);
      } else if (c.StepDone) {
        closeReasoning();
        st.keptReasoning.clear();
      } else if (c.Server) {
        closeReasoning();
        hosted(st.hosted, *c.Server);
      } else if (!c.ServerRecord.is_null()) {
        st.server = c.ServerRecord;
      } else if (c.Call) {
        st.calls.push_back(*c.Call);
      } else if (c.Usage) {
        st.usage = c.Usage;
      }
      return nullptr;
    };

    Error streamErr = agent_->opts_.Model->Stream(ctx, request, offered, onChunk);
    std::string answer = st.message ? st.message->Text : std::string();
    meterStep(st.usage, request, offered, st.allReasoning, answer, startedAt);
    bool measured = st.usage && !st.usage->Estimated;
    if (measured) {
      hist_.lastInput = st.usage->CacheHit + st.usage->CacheMiss;
      hist_.lastSent = sent;
      if (hist_.postCompact < 0) hist_.postCompact = hist_.lastInput;
    }
    Message am;
    am.Role = "assistant";
    am.Reasoning = st.keptReasoning;
    am.Text = answer;
    am.Server = st.server;
    if (measured) am.PromptTokens = st.usage->CacheHit + st.usage->CacheMiss;

    auto finish = [&](ItemStatus status) {
      if (st.reasoning && st.reasoning->Status == ItemStatus::InProgress) complete(*st.reasoning, status);
      if (st.message && st.message->Status == ItemStatus::InProgress) complete(*st.message, status);
      for (auto& [id, item] : st.hosted)
        if (item.Status == ItemStatus::InProgress) complete(item, ItemStatus::Failed);
    };

    if (streamErr) {
      if (!ctx->IsDone() && !compactedOnce && isOverflow(streamErr) && !st.reasoning && !st.message) {
        finish(ItemStatus::Failed);
        if (auto err = compact(ctx)) return err;
        compactedOnce = true;
        continue;
      }
      if (ctx->IsDone()) streamErr = ctx->Err();
      finish(ItemStatus::Failed);
      if (!am.Text.empty() || !am.Reasoning.empty() || !am.Server.is_null()) hist_.msgs.push_back(am);
      return streamErr;
    }
    finish(ItemStatus::Completed);
    am.Calls = st.calls;
    hist_.msgs.push_back(am);
    if (!st.calls.empty()) {
      for (const auto& c : st.calls) {
        auto r = call(ctx, c.ID, c.Name, c.Args);
        if (r.err) return r.err;
        Message tm;
        tm.Role = "tool";
        tm.CallID = c.ID;
        tm.Text = r.value;
        hist_.msgs.push_back(std::move(tm));
      }
      continue;
    }
    if (!reminded && agent_->opts_.SubAgents && thread_.ParentID.empty() && childrenRunning()) {
      Message rm;
      rm.Role = "user";
      rm.Text = kSubAgentReminder;
      hist_.msgs.push_back(std::move(rm));
      reminded = true;
      continue;
    }
    return nullptr;
  }
  return nullptr;
}

void Run::hosted(std::map<std::string, Item>& items, const ServerCall& sc) {
  auto it = items.find(sc.ID);
  if (it == items.end()) {
    Item item;
    item.Type = ItemType::WebSearch;
    item.Action = sc.Action;
    item.Query = sc.Query;
    item.URL = sc.URL;
    it = items.emplace(sc.ID, item).first;
    start(it->second);
  }
  if (!sc.Done) return;
  Item& item = it->second;
  if (item.Status != ItemStatus::InProgress) return;  // a repeated completion record changes nothing
  if (!sc.URL.empty()) item.URL = sc.URL;
  item.Title = sc.Title;
  item.Results = sc.Results;
  complete(item, sc.Failed ? ItemStatus::Failed : ItemStatus::Completed);
  if (item.Action == "search") countTool("web_search", 0);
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
  std::string tail;     // output after the cap, its last kKeptOutput bytes at least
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
    if (dropped > 0)
      output += "\n[" + std::to_string(dropped) + " bytes of output not kept]\n";
    output += tail;
    tail.clear();
    tail.shrink_to_fit();
  }

 private:
  void keepLast() {
    size_t cut = tail.size() - kKeptOutput;
    while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
    dropped += cut;
    tail.erase(0, cut);
  }
};
}  // namespace

Result<std::string> Run::call(const Ctx& ctx, const std::string& id, const std::string& name, const Json& args) {
  if (readOnly() && !readOnlyTool(name) && name != "memory")
    return name + " is not available in " + mode_ + " mode (read-only)";
  if (agent_->opts_.SubAgents && thread_.ParentID.empty())
    for (const char* n : kSubAgentTools)
      if (name == n) return agentCall(ctx, id, name, args);
  if (memOn_ && name == "memory") return memoryCall(ctx, id, name, args);
  auto tit = agent_->opts_.Tools.find(name);
  if (tit == agent_->opts_.Tools.end()) return "unknown tool: " + name;
  Tool& tool = *tit->second;
  ToolCall tc;
  tc.ID = id;
  tc.Name = name;
  tc.Args = args;
  Item item;
  if (auto err = tool.Begin(tc, item)) return "invalid arguments: " + base::Text(err);
  start(item);
  Result<std::string> r;
  OutputCap cap;
  try {
    r = tool.Run(ctx, ToolScope{thread_, turn_.ID}, tc, item, [&](const std::string& piece) {
      std::string_view kept = cap.Take(item.Output, piece);
      if (kept.empty()) return;
      item.Output.append(kept);
      delta(item, "output", std::string(kept));
    });
  } catch (const std::exception& ex) {
    r = Result<std::string>(base::NewError(std::string("internal: ") + ex.what()));
  }
  cap.Finish(item.Output);
  if (ctx->IsDone()) {
    complete(item, ItemStatus::Failed);
    return Result<std::string>(ctx->Err());
  }
  if (r.err) {
    complete(item, ItemStatus::Failed);
    return "error: " + base::Text(r.err);
  }
  complete(item, ItemStatus::Completed);
  meterTool(name);
  return r.value;
}

}  // namespace pelmora::agent
