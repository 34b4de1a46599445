/*
 * Keeps agent projects, threads, turns, messages, usage records and blobs in memory behind one
 * mutex, and lets readers follow a turn's event stream as it grows. Each LiveTurn folds appended
 * events into its current turn and item state, and keeps the full event log. Every append swaps in
 * a fresh wake signal and fires the old one. Events hands a reader new events together with the
 * current signal, and Follow waits on that signal before reading again. Reads are scoped by user:
 * a thread, project or blob owned by someone else reports ErrNotFound.
 */
#include "agent/store.h"

#include <algorithm>

namespace pelmora::agent {

LiveTurn::LiveTurn(agent::Turn t) : Turn(std::move(t)), Wake(base::NewSignal()) {}

// Sequence numbers start at 1 and equal the log length after the push, so the third event gets Seq
// 3. When fire is given, the caller gets the replaced signal and must fire it; otherwise it is
// fired here.
Event LiveTurn::Push(Event e, SignalPtr* fire) {
  e.Seq = static_cast<int64_t>(Events.size()) + 1;
  Apply(e);
  Events.push_back(e);
  SignalPtr fired = Wake;
  Wake = base::NewSignal();
  if (fire)
    *fire = std::move(fired);
  else
    fired->Fire();
  return e;
}

// Events for unknown item IDs, and unrecognised event types, leave the state unchanged.
void LiveTurn::Apply(const Event& e) {
  if (e.Type == "turn.started" || e.Type == "turn.completed") {
    if (e.Turn) Turn = *e.Turn;
  } else if (e.Type == "item.started") {
    if (e.Item) Items.push_back(*e.Item);
  } else if (e.Type == "item.completed") {
    if (!e.Item) return;
    for (auto& it : Items)
      if (it.ID == e.Item->ID) {
        it = *e.Item;
        return;
      }
  } else if (e.Type == "item.delta") {
    for (auto& it : Items)
      if (it.ID == e.ItemID) {
        (e.Field == "output" ? it.Output : it.Text) += e.Delta;
        return;
      }
  }
}

// Returns the events whose Seq is greater than since. With five events and since = 2, it returns
// Seq 3, 4 and 5. A negative since is treated as 0.
std::vector<Event> LiveTurn::Since(int64_t since) const {
  if (since < 0) since = 0;
  if (since >= static_cast<int64_t>(Events.size())) return {};
  return std::vector<Event>(Events.begin() + since, Events.end());
}

TurnDetail LiveTurn::Detail() const {
  TurnDetail d;
  d.Turn = Turn;
  d.Items = CloneItems(Items);
  // LastSeq matches the Seq of the newest event, so a reader can resume with Since(LastSeq).
  d.LastSeq = static_cast<int64_t>(Events.size());
  return d;
}

std::vector<Item> CloneItems(const std::vector<Item>& items) { return std::vector<Item>(items); }

std::shared_ptr<MemoryStore> NewMemoryStore() { return std::make_shared<MemoryStore>(); }

// Returns nullptr when the thread is missing or owned by another user; callers must hold mu_.
MemoryStore::memThread* MemoryStore::thread(const std::string& user, const std::string& id) {
  auto it = threads_.find(id);
  if (it == threads_.end() || it->second.thread.UserID != user) return nullptr;
  return &it->second;
}

agent::Thread MemoryStore::view(const memThread& t) const {
  agent::Thread out = t.thread;
  // A thread counts as running only when its latest turn still has status "running".
  out.Running = false;
  if (!t.turns.empty()) {
    auto it = turns_.find(t.turns.back());
    out.Running = it != turns_.end() && it->second.live->Turn.Status == "running";
  }
  return out;
}

Result<Event> MemoryStore::Append(Event e) {
  SignalPtr fire;
  Event out;
  {
    std::lock_guard g(mu_);
    auto it = turns_.find(e.TurnID);
    if (it == turns_.end()) return Result<Event>(ErrNotFound);
    out = it->second.live->Push(std::move(e), &fire);
  }
  // Waking followers outside the lock keeps appends from queueing behind them;
  // the signal was already replaced, so no wake-up is lost.
  fire->Fire();
  return out;
}

Error MemoryStore::CreateProject(const agent::Project& p) {
  // A project with a WorkspaceID is refused with ErrNotFound. Any other project overwrites an
  // entry with the same ID and is stored with Role "owner".
  if (!p.WorkspaceID.empty()) return ErrNotFound;
  std::lock_guard g(mu_);
  agent::Project copy = p;
  copy.Role = "owner";
  projects_[p.ID] = copy;
  return nullptr;
}

Error MemoryStore::CreateThread(const agent::Thread& t) {
  std::lock_guard g(mu_);
  // An existing thread with the same ID is replaced, and its list of turns is dropped.
  threads_[t.ID] = memThread{t, {}};
  return nullptr;
}

Error MemoryStore::CreateTurn(const agent::Turn& t) {
  std::lock_guard g(mu_);
  auto th = threads_.find(t.ThreadID);
  if (th == threads_.end()) return ErrNotFound;
  th->second.turns.push_back(t.ID);
  // Bumping UpdatedAt moves the thread to the front of ListThreads.
  th->second.thread.UpdatedAt = base::Now();
  turns_[t.ID] = memTurn{std::make_shared<LiveTurn>(t), {}};
  return nullptr;
}

Error MemoryStore::DeleteProject(const std::string& user, const std::string& id) {
  std::lock_guard g(mu_);
  auto it = projects_.find(id);
  if (it == projects_.end() || it->second.UserID != user) return ErrNotFound;
  projects_.erase(it);
  // Threads of every user that point at the project are kept but detached from it.
  for (auto& [tid, t] : threads_)
    if (t.thread.ProjectID == id) t.thread.ProjectID.clear();
  return nullptr;
}

Error MemoryStore::DeleteThread(const std::string& user, const std::string& id) {
  // Followers of the removed turns are woken (outside the lock) so that they
  // find the turn gone at once instead of waiting for a later append.
  std::vector<SignalPtr> wake;
  {
    std::lock_guard g(mu_);
    memThread* t = thread(user, id);
    if (!t) return ErrNotFound;
    for (const auto& turnID : t->turns) {
      auto it = turns_.find(turnID);
      if (it == turns_.end()) continue;
      wake.push_back(it->second.live->Wake);
      turns_.erase(it);
    }
    threads_.erase(id);
  }
  for (const auto& w : wake) w->Fire();
  return nullptr;
}

EventsResult MemoryStore::Events(const std::string& user, const std::string& turnID, int64_t since) {
  std::lock_guard g(mu_);
  EventsResult r;
  auto it = turns_.find(turnID);
  // Ownership is checked through the thread that the turn belongs to.
  if (it == turns_.end() || !thread(user, it->second.live->Turn.ThreadID)) {
    r.Err = ErrNotFound;
    return r;
  }
  const LiveTurn& live = *it->second.live;
  r.Events = live.Since(since);
  r.Done = live.Turn.Status != "running";
  // The signal is read under the same lock as the events. Any event appended after this call fires
  // exactly this signal, so a waiter cannot miss it.
  r.Wake = live.Wake;
  return r;
}

Result<std::vector<agent::Thread>> MemoryStore::ListChildren(const std::string& user, const std::string& parentID) {
  std::lock_guard g(mu_);
  std::vector<agent::Thread> out;
  // An empty parentID yields an empty list instead of matching top-level threads; children come
  // back oldest first.
  if (parentID.empty()) return out;
  for (const auto& [id, t] : threads_)
    if (t.thread.UserID == user && t.thread.ParentID == parentID) out.push_back(view(t));
  std::sort(out.begin(), out.end(),
            [](const agent::Thread& a, const agent::Thread& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

Result<std::vector<agent::Project>> MemoryStore::ListProjects(const std::string& user) {
  std::lock_guard g(mu_);
  std::vector<agent::Project> out;
  for (const auto& [id, p] : projects_)
    if (p.UserID == user) out.push_back(p);
  std::sort(out.begin(), out.end(),
            [](const agent::Project& a, const agent::Project& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

Result<std::vector<agent::Thread>> MemoryStore::ListThreads(const std::string& user) {
  std::lock_guard g(mu_);
  std::vector<agent::Thread> out;
  for (const auto& [id, t] : threads_)
    if (t.thread.UserID == user && t.thread.ParentID.empty()) out.push_back(view(t));
  std::sort(out.begin(), out.end(),
            [](const agent::Thread& a, const agent::Thread& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

Result<std::vector<Message>> MemoryStore::Messages(const std::string& user, const std::string& threadID) {
  std::lock_guard g(mu_);
  memThread* t = thread(user, threadID);
  if (!t) return Result<std::vector<Message>>(ErrNotFound);
  std::vector<Message> out;
  // Messages come back in turn order, and turns without saved messages contribute nothing.
  for (const auto& turnID : t->turns) {
    auto it = turns_.find(turnID);
    if (it != turns_.end()) out.insert(out.end(), it->second.messages.begin(), it->second.messages.end());
  }
  return out;
}

Error MemoryStore::MoveThread(const std::string& user, const std::string& threadID, const std::string& projectID) {
  std::lock_guard g(mu_);
  memThread* t = thread(user, threadID);
  // Child threads cannot be moved between projects.
  if (!t || !t->thread.ParentID.empty()) return ErrNotFound;
  t->thread.ProjectID = projectID;
  return nullptr;
}

Result<agent::Project> MemoryStore::Project(const std::string& user, const std::string& id) {
  std::lock_guard g(mu_);
  auto it = projects_.find(id);
  if (it == projects_.end() || it->second.UserID != user) return Result<agent::Project>(ErrNotFound);
  return it->second;
}

Result<ThreadDetail> MemoryStore::ReadThread(const std::string& user, const std::string& id) {
  std::lock_guard g(mu_);
  memThread* t = thread(user, id);
  if (!t) return Result<ThreadDetail>(ErrNotFound);
  ThreadDetail d;
  d.Thread = view(*t);
  for (const auto& turnID : t->turns) {
    auto it = turns_.find(turnID);
    if (it != turns_.end()) d.Turns.push_back(it->second.live->Detail());
  }
  return d;
}

Error MemoryStore::RecordUsage(const UsageRecord& r) {
  std::lock_guard g(mu_);
  usage_.push_back(r);
  return nullptr;
}

size_t MemoryStore::UsageCount() {
  std::lock_guard g(mu_);
  return usage_.size();
}

Error MemoryStore::RenameProject(const std::string& user, const std::string& id, const std::string& name) {
  std::lock_guard g(mu_);
  auto it = projects_.find(id);
  if (it == projects_.end() || it->second.UserID != user) return ErrNotFound;
  it->second.Name = name;
  return nullptr;
}

Error MemoryStore::RenameThread(const std::string& user, const std::string& id, const std::string& title) {
  std::lock_guard g(mu_);
  memThread* t = thread(user, id);
  if (!t) return ErrNotFound;
  t->thread.Title = title;
  return nullptr;
}

Error MemoryStore::SaveMessages(const std::string& turnID, const std::vector<Message>& msgs) {
  std::lock_guard g(mu_);
  auto it = turns_.find(turnID);
  if (it == turns_.end()) return ErrNotFound;
  // Replaces the turn's whole message list rather than appending to it.
  it->second.messages = msgs;
  return nullptr;
}

Result<agent::Thread> MemoryStore::Thread(const std::string& user, const std::string& id) {
  std::lock_guard g(mu_);
  memThread* t = thread(user, id);
  if (!t) return Result<agent::Thread>(ErrNotFound);
  return view(*t);
}

Blob MemoryStore::GetBlob(const std::string& user, const std::string& id) {
  std::lock_guard g(mu_);
  Blob b;
  auto it = blobs_.find(id);
  if (it == blobs_.end() || it->second.att.UserID != user) {
    b.Err = ErrNotFound;
    return b;
  }
  b.Att = it->second.att;
  b.Data = it->second.data;
  return b;
}

Error MemoryStore::PutBlob(const Attachment& att, std::string data) {
  // The bytes are wrapped before taking the lock, so the lock is not held during that allocation.
  auto bytes = std::make_shared<const std::string>(std::move(data));
  std::lock_guard g(mu_);
  blobs_[att.ID] = memBlob{att, std::move(bytes)};
  return nullptr;
}

// Calls fn once for each event after since, and calls it with nullptr as a heartbeat. A non-null
// Error from fn ends the follow with no error. The follow also ends when the context is done or
// the turn has finished and been drained.
Error Follow(const Ctx& ctx, Store& store, const std::string& user, const std::string& turnID, int64_t since,
             std::chrono::nanoseconds heartbeat, const std::function<Error(const Event*)>& fn) {
  using clock = std::chrono::steady_clock;
  auto nextTick = clock::now() + heartbeat;
  for (;;) {
    EventsResult r = store.Events(user, turnID, since);
    if (r.Err) return r.Err;
    for (const auto& e : r.Events) {
      if (fn(&e)) return nullptr;
      // Advancing since means the next read starts after the last delivered event. For example,
      // after delivering Seq 1 to 3, since becomes 3.
      since = e.Seq;
    }
    // After the turn finishes, reading continues until a read returns nothing, so events appended
    // around completion are still delivered.
    if (r.Done) {
      if (r.Events.empty()) return nullptr;
      continue;
    }
    for (;;) {
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(nextTick - clock::now());
      // An overdue heartbeat gives a zero wait, so the heartbeat is sent at once.
      if (wait.count() < 0) wait = std::chrono::nanoseconds(0);
      int which = base::WaitAny({r.Wake, ctx->Done()}, wait);
      if (which == 1) return nullptr;
      // Index 0 is the turn's wake signal, so events were appended or the turn was deleted, and
      // the next read shows which. Any other result is handled as the heartbeat deadline.
      if (which == 0) break;
      // Adding to the previous deadline, rather than to the current time, keeps heartbeats on a
      // fixed schedule.
      nextTick += heartbeat;
      if (fn(nullptr)) return nullptr;
      break;
    }
  }
}

}  // namespace pelmora::agent
