#include "agent/storage/inmemory_store.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "agent/json_text.h"
#include "agent/storage/record_codec.h"

namespace pelmora::agent {

namespace {
// A finished turn whose pieces reach this size freed at least as much: the
// heaps are trimmed at once.
constexpr size_t kLargeTurn = size_t{1} << 20;
// After smaller turns the heaps are trimmed once no turn has finished for
// this long: trimming walks every free block of the heaps, and memory given
// back is faulted in again by the next turn, so a busy thread never pays it.
constexpr auto kIdleTrim = std::chrono::seconds(2);

void trimNow() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}
}  // namespace

// One subscriber. Its cursor is the last seq it was given; its lane's
// thread alone moves it.
struct LiveTurn::Sub {
  EventFn on_event;
  EndFn on_end;
  std::weak_ptr<LiveTurn> live;
  size_t lane = 0;  // the delivery lane serving it
  int64_t cursor = 0;
  std::atomic<bool> cancelled{false};  // its handle is gone: no further callback
  bool ended = false;                  // under the store's lock: off its turn's list
};

LiveTurn::LiveTurn(agent::Turn t) : turn(std::move(t)) {}

SignalPtr LiveTurn::TakeWake() {
  if (!wake) wake = base::NewSignal();
  return wake;
}

std::shared_ptr<const Event> LiveTurn::Push(Event e, SignalPtr* fire) {
  e.seq = Size() + 1;
  if (e.type == EventType::ItemCompleted && e.item && e.item->streamed && e.item->streamed->deltas.empty())
    takeStreamed(e);
  auto logged = std::make_shared<const Event>(std::move(e));
  fold(logged);
  if (!log) log = std::make_unique<Log>();
  log->push_back(logged);
  *fire = std::move(wake);
  wake = nullptr;
  return logged;
}

void LiveTurn::unfold() {
  if (!folded_packed_) return;
  folded_packed_ = false;
  items.reserve(packed->FoldedCount());
  for (size_t k = 0; k < packed->FoldedCount(); ++k) {
    items.emplace_back(packed->Folded(k));
    index_.emplace(items.back()->id, k);  // the first item of an id, as when folded
  }
}

void LiveTurn::takeStreamed(Event& e) {
  unfold();
  std::shared_ptr<const StreamedText> text;
  auto at = index_.find(e.item->id);
  auto s = at == index_.end() ? streamed_.end() : streamed_.find(at->second);
  if (s != streamed_.end() && s->second.text > 0) {
    if (!s->second.output) {
      // The pieces move over as they are: no byte of the text is copied here.
      text = std::make_shared<const StreamedText>(StreamedText{std::move(s->second.events), s->second.text});
    } else {
      std::string joined;
      joined.reserve(s->second.text);
      for (const auto& d : s->second.events)
        if (!IsWord(d->field, DeltaField::Output)) joined += d->delta;
      e.item->text = std::move(joined);
    }
  }
  e.item->streamed = std::move(text);
}

void LiveTurn::Apply(const Event& e) { fold(std::make_shared<const Event>(e)); }

void LiveTurn::fold(const std::shared_ptr<const Event>& logged) {
  const Event& e = *logged;
  if (e.type == EventType::ItemStarted || e.type == EventType::ItemCompleted || e.type == EventType::ItemDelta)
    unfold();
  switch (e.type) {
    case EventType::TurnStarted:
    case EventType::TurnCompleted:
      if (e.turn) turn = *e.turn;
      return;
    case EventType::ItemStarted:
      if (!e.item) return;
      index_.emplace(e.item->id, items.size());  // the first item of an id is the one found
      items.push_back(e.item);
      return;
    case EventType::ItemCompleted:
      if (!e.item) return;
      if (auto it = index_.find(e.item->id); it != index_.end()) {
        items[it->second] = e.item;
        streamed_.erase(it->second);
      }
      return;
    case EventType::ItemDelta:
      // The text stays in the delta events until something reads the item.
      if (auto it = index_.find(e.item_id); it != index_.end() && !e.delta.empty()) {
        Deltas& d = streamed_[it->second];
        d.events.push_back(logged);
        if (IsWord(e.field, DeltaField::Output))
          d.output = true;
        else
          d.text += e.delta.size();
      }
      return;
  }
}

LogTail LiveTurn::Tail(int64_t since) const {
  LogTail t;
  t.from = std::clamp<int64_t>(since, 0, Size());
  int64_t packed_size = PackedSize();
  if (t.from < packed_size) t.packed = packed;
  if (log) t.events.assign(log->begin() + (std::max(t.from, packed_size) - packed_size), log->end());
  return t;
}

TurnDetail LiveTurn::Detail() const {
  TurnDetail d;
  d.turn = turn;
  if (folded_packed_) {
    d.items.reserve(packed->FoldedCount());
    for (size_t k = 0; k < packed->FoldedCount(); ++k) d.items.push_back(packed->Folded(k));
  } else {
    d.items.reserve(items.size());
    for (size_t k = 0; k < items.size(); ++k) d.items.push_back(ItemAt(k));
  }
  d.last_seq = Size();
  return d;
}

agent::Item LiveTurn::ItemAt(size_t k) const {
  agent::Item item = *items[k];
  auto it = streamed_.find(k);
  if (it == streamed_.end()) return item;
  const Deltas& d = it->second;
  if (!d.output && item.text.empty() && !item.streamed) {
    // Pointers to the pieces only; the reader joins them after the lock.
    item.streamed = std::make_shared<const StreamedText>(StreamedText{d.events, d.text});
    return item;
  }
  item = Whole(std::move(item));
  size_t text = item.text.size(), output = item.output.size();
  for (const auto& e : d.events) (IsWord(e->field, DeltaField::Output) ? output : text) += e->delta.size();
  item.text.reserve(text);
  item.output.reserve(output);
  for (const auto& e : d.events) (IsWord(e->field, DeltaField::Output) ? item.output : item.text) += e->delta;
  return item;
}

std::vector<Shared<agent::Item>> LiveTurn::Folded() const {
  std::vector<Shared<agent::Item>> out = items;
  for (const auto& [k, deltas] : streamed_) out[k] = ItemAt(k);
  return out;
}

std::vector<Item> CloneItems(const std::vector<Item>& items) { return std::vector<Item>(items); }

std::shared_ptr<InMemoryStore> NewInMemoryStore() { return std::make_shared<InMemoryStore>(); }

// ---- subscriptions ----

class InMemoryStore::Handle : public Subscription {
 public:
  Handle(InMemoryStore* store, std::shared_ptr<LiveTurn::Sub> sub) : store_(store), sub_(std::move(sub)) {}
  ~Handle() override { store_->unsubscribe(sub_); }

 private:
  InMemoryStore* store_;
  std::shared_ptr<LiveTurn::Sub> sub_;
};

InMemoryStore::~InMemoryStore() { Close(); }

unsigned InMemoryStore::queue(const std::shared_ptr<LiveTurn>& live, size_t k) {
  Lane& lane = lanes_[k];
  unsigned bit = 1u << k;
  if (!(live->pending_ & bit)) {
    live->pending_ |= bit;
    lane.pending.push_back(live);
  }
  if (lane.awake) return 0;
  lane.awake = true;
  return bit;
}

unsigned InMemoryStore::queue(const std::shared_ptr<LiveTurn>& live) {
  unsigned wake = 0;
  for (size_t k = 0; k < kDeliveryLanes; ++k)
    if (!live->subs_[k].empty()) wake |= queue(live, k);
  return wake;
}

unsigned InMemoryStore::idleLanes() {
  if (sub_count_ != 0) return 0;
  unsigned wake = 0;
  for (size_t k = 0; k < kDeliveryLanes; ++k) {
    Lane& lane = lanes_[k];
    if (lane.running && !lane.awake) {
      lane.awake = true;
      wake |= 1u << k;
    }
  }
  return wake;
}

void InMemoryStore::wakeDelivery(unsigned lanes) {
  for (size_t k = 0; k < kDeliveryLanes; ++k)
    if (lanes & (1u << k)) lanes_[k].cv.notify_one();
}

Result<SubscriptionPtr> InMemoryStore::Subscribe(const std::string& user, const std::string& turnID, int64_t since,
                                                 EventFn onEvent, EndFn onEnd) {
  auto sub = std::make_shared<LiveTurn::Sub>();
  sub->on_event = std::move(onEvent);
  sub->on_end = std::move(onEnd);
  sub->cursor = std::max<int64_t>(since, 0);
  unsigned wake = 0;
  {
    std::lock_guard g(mu_);
    if (closed_) return Result<SubscriptionPtr>(base::ErrCanceled);
    auto it = turns_.find(turnID);
    if (it == turns_.end() || !thread(user, it->second.live->turn.thread_id))
      return Result<SubscriptionPtr>(ErrNotFound);
    const auto& live = it->second.live;
    sub->live = live;
    // A turn's followers fill a lane by blocks, starting with a lane of the
    // turn's own: a few of them are served by one thread (each event decoded
    // and encoded there once), thousands by every lane in parallel.
    if (live->first_lane_ == kDeliveryLanes) live->first_lane_ = next_lane_++ % kDeliveryLanes;
    size_t n = 0;
    for (const auto& subs : live->subs_) n += subs.size();
    size_t k = (live->first_lane_ + n / kLaneBlock) % kDeliveryLanes;
    sub->lane = k;
    live->subs_[k].push_back(sub);
    ++sub_count_;
    for (size_t j = 0; j < kDeliveryLanes; ++j) {
      Lane& l = lanes_[j];
      if (l.running) continue;
      // One that ended has left the lock for good: the join is short.
      if (l.thread.joinable()) l.thread.join();
      l.running = true;
      l.thread = std::thread([this, j] { deliveryLoop(j); });
      l.id = l.thread.get_id();
    }
    if (live->Size() > sub->cursor || live->Done()) wake = queue(live, k);
  }
  wakeDelivery(wake);
  return SubscriptionPtr(std::make_unique<Handle>(this, std::move(sub)));
}

void InMemoryStore::unsubscribe(const std::shared_ptr<LiveTurn::Sub>& sub) {
  sub->cancelled = true;
  Lane& lane = lanes_[sub->lane];
  std::thread::id delivery;
  unsigned wake = 0;
  {
    std::lock_guard g(mu_);
    delivery = lane.id;
    if (!sub->ended) {
      sub->ended = true;
      --sub_count_;
      if (auto live = sub->live.lock()) std::erase(live->subs_[sub->lane], sub);
      wake = idleLanes();
    }
  }
  wakeDelivery(wake);
  // A callback of this subscription may be running on its lane's thread
  // right now; wait for it, unless this is that callback.
  if (std::this_thread::get_id() == delivery) return;
  std::unique_lock l(idle_mu_);
  idle_cv_.wait(l, [&] { return lane.current.load() != sub.get(); });
}

bool InMemoryStore::Packed(const std::string& turnID) {
  std::lock_guard g(mu_);
  auto it = turns_.find(turnID);
  return it != turns_.end() && it->second.live->packed != nullptr;
}

size_t InMemoryStore::Subscriptions() {
  std::lock_guard g(mu_);
  return sub_count_;
}

void InMemoryStore::Close() {
  std::vector<std::shared_ptr<LiveTurn::Sub>> ending;
  std::array<std::thread, kDeliveryLanes> delivery;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [id, t] : turns_) {
      for (auto& subs : t.live->subs_) {
        for (auto& s : subs) {
          s->ended = true;
          ending.push_back(s);
        }
        subs.clear();
      }
    }
    sub_count_ = 0;
    for (size_t k = 0; k < kDeliveryLanes; ++k) delivery[k] = std::move(lanes_[k].thread);
  }
  for (auto& lane : lanes_) lane.cv.notify_one();
  for (auto& t : delivery) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
  // The delivery threads are gone: these callbacks cannot overlap one of their own.
  for (auto& s : ending)
    if (!s->cancelled && s->on_end) s->on_end(base::ErrCanceled);
}

void InMemoryStore::deliveryLoop(size_t k) {
  pthread_setname_np(pthread_self(), "delivery");
  Lane& lane = lanes_[k];
  const unsigned bit = 1u << k;
  // One turn's share of a round: its subscribers and the events some of them lack.
  struct Work {
    std::shared_ptr<LiveTurn> live;
    std::vector<std::shared_ptr<LiveTurn::Sub>> subs;
    LogTail events;  // seq events.from+1 onwards
    bool deleted = false;
  };
  // Runs one callback unless the subscription was dropped; a handle being
  // destroyed meanwhile waits on the lane's current until it returns.
  auto call = [&](LiveTurn::Sub* s, auto&& fn) {
    lane.current.store(s);
    if (!s->cancelled.load()) fn();
    lane.current.store(nullptr);
    if (s->cancelled.load()) {
      std::lock_guard g(idle_mu_);
      idle_cv_.notify_all();
    }
  };
  std::unique_lock l(mu_);
  for (;;) {
    while (lane.pending.empty() && !closed_) {
      lane.awake = false;
      // Lane 0 gives the heaps' free memory back once turns have paused.
      auto at = k == 0 ? trim_at_ : std::chrono::steady_clock::time_point{};
      if (at == std::chrono::steady_clock::time_point{}) {
        if (sub_count_ == 0) {
          // Nothing left to serve: the threads end (the next subscription starts them again).
          lane.running = false;
          return;
        }
        lane.cv.wait(l);
      } else if (lane.cv.wait_until(l, at) == std::cv_status::timeout && trim_at_ == at) {
        trim_at_ = {};
        l.unlock();
        trimNow();
        l.lock();
      }
    }
    if (closed_) return;
    std::vector<Work> round;
    round.reserve(lane.pending.size());
    for (auto& live : lane.pending) {
      live->pending_ &= ~bit;
      Work w;
      w.live = live;
      w.subs = live->subs_[k];
      w.deleted = live->deleted_;
      int64_t from = live->Size();
      for (const auto& s : w.subs) from = std::min(from, s->cursor);
      if (!w.deleted) w.events = live->Tail(from);
      round.push_back(std::move(w));
    }
    lane.pending.clear();
    l.unlock();

    for (auto& w : round) {
      w.events.ForEach([&](const Event& e) {
        if (w.live->deleted_.load()) return false;  // its thread is gone: nothing more
        for (const auto& s : w.subs) {
          if (s->cursor >= e.seq) continue;
          call(s.get(), [&] { s->on_event(e); });
          s->cursor = e.seq;
        }
        return true;
      });
    }

    // Ends: a finished turn whose subscribers have everything, or a deleted one.
    std::vector<std::pair<std::shared_ptr<LiveTurn::Sub>, Error>> ended;
    l.lock();
    for (auto& w : round) {
      LiveTurn& live = *w.live;
      bool more = false;
      for (const auto& s : w.subs) {
        if (s->ended) continue;
        if (live.deleted_) {
          ended.emplace_back(s, ErrNotFound);
        } else if (s->cursor >= live.Size()) {
          if (live.Done()) ended.emplace_back(s, nullptr);
        } else {
          more = true;
        }
      }
      for (auto& [s, err] : ended) {
        if (!s->ended) {
          s->ended = true;
          --sub_count_;
        }
      }
      std::erase_if(live.subs_[k], [](const auto& s) { return s->ended; });
      if (more) queue(w.live, k);
    }
    if (closed_) return;  // Close ends the rest itself
    unsigned idle = idleLanes();
    l.unlock();
    wakeDelivery(idle);
    for (auto& [s, err] : ended)
      if (s->on_end) call(s.get(), [&] { s->on_end(err); });
    ended.clear();
    // A large answer handed out in this round may have been held here for
    // the last time (its turn packed, and the heaps trimmed, while its line
    // was being written): what it freed goes back to the system as well.
    bool large = false;
    for (const auto& w : round)
      for (const auto& e : w.events.events)
        large = large || (e->item && e->item->streamed && e->item->streamed->size >= kLargeTurn);
    round.clear();  // the last references to deleted turns go outside the lock
    if (large) trimNow();
    l.lock();
  }
}

// ---- store operations ----

InMemoryStore::memThread* InMemoryStore::thread(const std::string& user, const std::string& id) {
  auto it = threads_.find(id);
  if (it == threads_.end() || it->second.thread().user_id != user) return nullptr;
  return &it->second;
}

bool InMemoryStore::running(const memThread& t) { return t.last && t.last->turn.status == TurnStatus::Running; }

agent::Thread InMemoryStore::view(const memThread& t) const {
  agent::Thread out = t.thread();
  out.running = running(t);
  return out;
}

const std::string& InMemoryStore::listed(memThread& t) {
  bool now = running(t);
  if (t.listed_.empty() || t.listed_running_ != now) {
    t.listed_.clear();
    t.thread_.running = now;  // the record's own flag is read nowhere else (view sets it)
    JsonText::Append(t.listed_, t.thread_);
    t.listed_running_ = now;
  }
  return t.listed_;
}

Result<Event> InMemoryStore::Append(Event e) {
  SignalPtr fire;
  std::shared_ptr<const Event> logged;
  std::shared_ptr<LiveTurn> finished;
  unsigned wake = 0;
  {
    std::lock_guard g(mu_);
    auto it = turns_.find(e.turn_id);
    if (it == turns_.end()) return Result<Event>(ErrNotFound);
    const auto& live = it->second.live;
    logged = live->Push(std::move(e), &fire);
    wake = queue(live);
    if (live->Done() && !live->packing_) {
      live->packing_ = true;
      finished = live;
    }
  }
  // Waking outside the lock keeps appends from queueing behind the woken;
  // the signal was already replaced, so no wake-up is lost.
  if (fire) fire->Fire();
  wakeDelivery(wake);
  if (finished) pack(finished);
  return *logged;
}

void InMemoryStore::pack(const std::shared_ptr<LiveTurn>& live) {
  constexpr size_t kRun = 1024;  // pointers copied per hold of the lock
  std::vector<std::shared_ptr<const Event>> events;
  std::vector<Shared<agent::Item>> folded;  // as of the last event copied
  for (;;) {
    std::lock_guard g(mu_);
    if (live->deleted_ || live->packed || !live->log) return;
    size_t n = live->log->size();
    size_t k = std::min(n, events.size() + kRun);
    events.insert(events.end(), live->log->begin() + static_cast<std::ptrdiff_t>(events.size()),
                  live->log->begin() + static_cast<std::ptrdiff_t>(k));
    if (k == n) {
      folded = live->Folded();
      break;
    }
  }
  auto packed = PackedLog::Pack(events, folded);
  if (!packed) return;  // stays whole
  std::unique_ptr<LiveTurn::Log> old;
  std::vector<Shared<agent::Item>> old_items;
  std::unordered_map<std::string, size_t> old_index;
  std::unordered_map<size_t, LiveTurn::Deltas> old_streamed;
  {
    std::lock_guard g(mu_);
    if (live->deleted_) return;
    auto copied = static_cast<std::ptrdiff_t>(events.size());
    if (live->LogSize() == copied) {
      // Nothing since the copy: the packed log holds the folded items too.
      old_items.swap(live->items);
      old_index.swap(live->index_);
      old_streamed.swap(live->streamed_);
      live->folded_packed_ = true;
      old = std::move(live->log);
    } else {
      // Events logged since the copy (rare after the end) stay whole after
      // the packed ones, and so do the folded items.
      auto rest = std::make_unique<LiveTurn::Log>(live->log->begin() + copied, live->log->end());
      old = std::move(live->log);
      live->log = std::move(rest);
    }
    live->packed = packed;
  }
  shareMessages(live->turn.id, packed);
  // The whole events and items are freed here, outside the lock.
  old.reset();
  old_items.clear();
  old_index.clear();
  old_streamed.clear();
  events.clear();
  folded.clear();
  trimHeap(packed->Pieces().size());
}

void InMemoryStore::trimHeap(size_t turnBytes) {
  // After a large turn, at once, and again when idle: what the turn's last
  // tasks and its followers free after the packing goes back too.
  if (turnBytes >= kLargeTurn) trimNow();
  // Lane 0's thread trims once no turn finished for a while (without
  // followers there may be none: nothing to hand out, and little to give back).
  {
    std::lock_guard g(mu_);
    trim_at_ = std::chrono::steady_clock::now() + kIdleTrim;
  }
  lanes_[0].cv.notify_one();
}

void InMemoryStore::shareMessages(const std::string& turnID, const std::shared_ptr<const PackedLog>& log) {
  std::shared_ptr<const std::string> msgs;
  std::shared_ptr<const std::vector<Message>> whole;
  {
    std::lock_guard g(mu_);
    auto it = turns_.find(turnID);
    if (it == turns_.end() || it->second.shared_log) return;
    msgs = it->second.packed_messages;
    whole = it->second.messages;
  }
  if (!msgs && !whole) return;
  std::string bytes;
  auto find = [&](std::string_view t) { return log->FindStreamed(t); };
  // An answer saved as it streamed in is joined here, to find it among the packed pieces.
  std::vector<Message> joined;
  const std::vector<Message>* plain = whole.get();
  if (whole && std::any_of(whole->begin(), whole->end(), [](const Message& m) { return m.streamed != nullptr; })) {
    joined.reserve(whole->size());
    for (const auto& m : *whole) joined.push_back(Whole(m));
    plain = &joined;
  }
  // Whole ones without a record form stay whole.
  if (msgs ? !ShareMessages(*msgs, bytes, find) : !EncodeMessages(*plain, bytes, find)) return;
  joined = {};
  bytes.shrink_to_fit();
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard g(mu_);
  auto it = turns_.find(turnID);
  if (it == turns_.end() || it->second.packed_messages != msgs || it->second.messages != whole)
    return;  // saved again meanwhile
  it->second.packed_messages.swap(shared);
  it->second.shared_log = log;
  it->second.messages.reset();
  // The unshared form (msgs or whole) goes with the last reference to it, after the lock.
  msgs.reset();
}

Error InMemoryStore::CreateProject(const agent::Project& p) {
  if (!p.workspace_id.empty()) return ErrNotFound;
  std::lock_guard g(mu_);
  agent::Project copy = p;
  copy.role = ToWire(ProjectRole::Owner);
  projects_[p.id] = copy;
  return nullptr;
}

Error InMemoryStore::CreateThread(const agent::Thread& t) {
  std::lock_guard g(mu_);
  threads_.insert_or_assign(t.id, memThread(t));
  return nullptr;
}

Error InMemoryStore::CreateTurn(const agent::Turn& t) {
  std::lock_guard g(mu_);
  auto th = threads_.find(t.thread_id);
  if (th == threads_.end()) return ErrNotFound;
  auto live = std::make_shared<LiveTurn>(t);
  th->second.turns.push_back(t.id);
  th->second.last = live;
  th->second.edit().updated_at = base::Now();
  turns_[t.id] = memTurn{std::move(live), {}, {}, {}};
  return nullptr;
}

Error InMemoryStore::DeleteProject(const std::string& user, const std::string& id) {
  std::lock_guard g(mu_);
  auto it = projects_.find(id);
  if (it == projects_.end() || it->second.user_id != user) return ErrNotFound;
  projects_.erase(it);
  for (auto& [tid, t] : threads_)
    if (t.thread().project_id == id) t.edit().project_id.clear();
  return nullptr;
}

Error InMemoryStore::DeleteThread(const std::string& user, const std::string& id) {
  std::lock_guard g(mu_);
  memThread* t = thread(user, id);
  if (!t) return ErrNotFound;
  unsigned wake = 0;
  for (const auto& turnID : t->turns) {
    auto it = turns_.find(turnID);
    if (it == turns_.end()) continue;
    // Its followers end now, with nothing more delivered.
    auto& live = it->second.live;
    live->deleted_ = true;
    wake |= queue(live);
    turns_.erase(it);
  }
  threads_.erase(id);
  wakeDelivery(wake);
  return nullptr;
}

EventsResult InMemoryStore::Events(const std::string& user, const std::string& turnID, int64_t since) {
  std::unique_lock g(mu_);
  EventsResult r;
  auto it = turns_.find(turnID);
  if (it == turns_.end() || !thread(user, it->second.live->turn.thread_id)) {
    r.err = ErrNotFound;
    return r;
  }
  LiveTurn& live = *it->second.live;
  LogTail tail = live.Tail(since);
  r.done = live.turn.status != TurnStatus::Running;
  r.wake = it->second.live->TakeWake();
  g.unlock();
  r.events.reserve(tail.events.size() + static_cast<size_t>(tail.packed ? tail.packed->Size() - tail.from : 0));
  tail.ForEach([&](const Event& e) {
    r.events.push_back(e);
    if (e.item && e.item->streamed) r.events.back().item = Whole(*e.item);
    return true;
  });
  return r;
}

Result<std::vector<agent::Thread>> InMemoryStore::ListChildren(const std::string& user, const std::string& parentID) {
  std::lock_guard g(mu_);
  std::vector<agent::Thread> out;
  if (parentID.empty()) return out;
  for (const auto& [id, t] : threads_)
    if (t.thread().user_id == user && t.thread().parent_id == parentID) out.push_back(view(t));
  std::sort(out.begin(), out.end(),
            [](const agent::Thread& a, const agent::Thread& b) { return a.created_at < b.created_at; });
  return out;
}

Result<std::vector<agent::Project>> InMemoryStore::ListProjects(const std::string& user) {
  std::lock_guard g(mu_);
  std::vector<agent::Project> out;
  for (const auto& [id, p] : projects_)
    if (p.user_id == user) out.push_back(p);
  std::sort(out.begin(), out.end(),
            [](const agent::Project& a, const agent::Project& b) { return a.created_at < b.created_at; });
  return out;
}

std::vector<InMemoryStore::memThread*> InMemoryStore::topThreads(const std::string& user) {
  // Sorted by reference.
  std::vector<memThread*> found;
  for (auto& [id, t] : threads_)
    if (t.thread().user_id == user && t.thread().parent_id.empty()) found.push_back(&t);
  std::sort(found.begin(), found.end(),
            [](const memThread* a, const memThread* b) { return a->thread().updated_at > b->thread().updated_at; });
  return found;
}

Result<std::vector<agent::Thread>> InMemoryStore::ListThreads(const std::string& user) {
  std::lock_guard g(mu_);
  std::vector<memThread*> found = topThreads(user);
  std::vector<agent::Thread> out;
  out.reserve(found.size());
  for (const memThread* t : found) out.push_back(view(*t));
  return out;
}

Error InMemoryStore::AppendThreadList(const std::string& user, std::string& out) {
  std::lock_guard g(mu_);
  std::vector<memThread*> found = topThreads(user);
  size_t size = 2 + found.size();
  for (memThread* t : found) size += listed(*t).size();
  out.reserve(out.size() + size);
  out.push_back('[');
  for (size_t i = 0; i < found.size(); ++i) {
    if (i) out.push_back(',');
    out += found[i]->listed_;
  }
  out.push_back(']');
  return nullptr;
}

Result<std::vector<Message>> InMemoryStore::Messages(const std::string& user, const std::string& threadID) {
  return messages(user, threadID, false);
}

Result<std::vector<Message>> InMemoryStore::History(const std::string& user, const std::string& threadID) {
  return messages(user, threadID, true);
}

Result<std::vector<Message>> InMemoryStore::messages(const std::string& user, const std::string& threadID,
                                                     bool fromMark) {
  std::unique_lock g(mu_);
  memThread* t = thread(user, threadID);
  if (!t) return Result<std::vector<Message>>(ErrNotFound);
  // Each turn's messages, whole or packed; packed ones are decoded after the
  // lock, straight into the one list.
  struct Part {
    std::shared_ptr<const std::string> packed;
    std::shared_ptr<const PackedLog> log;
    std::shared_ptr<const std::vector<Message>> whole;
    size_t from = 0;  // the messages of the turn before this one are left out
  };
  size_t first = 0;  // the first turn that contributes
  if (fromMark)
    for (size_t i = t->turns.size(); i-- > 0;) {
      auto it = turns_.find(t->turns[i]);
      if (it != turns_.end() && it->second.mark != std::string::npos) {
        first = i;
        break;
      }
    }
  std::vector<Part> parts;
  size_t total = 0;
  for (size_t i = first; i < t->turns.size(); ++i) {
    auto it = turns_.find(t->turns[i]);
    if (it == turns_.end() || (!it->second.packed_messages && !it->second.messages)) continue;
    const memTurn& mt = it->second;
    size_t from = fromMark && i == first && mt.mark != std::string::npos ? mt.mark : 0;
    parts.push_back(Part{mt.packed_messages, mt.shared_log, mt.packed_messages ? nullptr : mt.messages, from});
    total += mt.count - std::min(from, mt.count);
  }
  g.unlock();
  std::vector<Message> out;
  out.reserve(total);
  for (auto& [packed, log, whole, from] : parts) {
    if (!packed) {
      size_t at = out.size();
      out.insert(out.end(), whole->begin() + static_cast<std::ptrdiff_t>(std::min(from, whole->size())), whole->end());
      for (size_t i = at; i < out.size(); ++i)
        if (out[i].streamed) out[i] = Whole(std::move(out[i]));  // an answer saved as it streamed in
      continue;
    }
    DecodeMessagesInto(*packed, log ? log->Pieces() : std::string_view(), out, from);
  }
  return out;
}

Error InMemoryStore::MoveThread(const std::string& user, const std::string& threadID, const std::string& projectID) {
  std::lock_guard g(mu_);
  memThread* t = thread(user, threadID);
  if (!t || !t->thread().parent_id.empty()) return ErrNotFound;
  t->edit().project_id = projectID;
  return nullptr;
}

Result<agent::Project> InMemoryStore::Project(const std::string& user, const std::string& id) {
  std::lock_guard g(mu_);
  auto it = projects_.find(id);
  if (it == projects_.end() || it->second.user_id != user) return Result<agent::Project>(ErrNotFound);
  return it->second;
}

Result<ThreadDetail> InMemoryStore::ReadThread(const std::string& user, const std::string& id) {
  std::unique_lock g(mu_);
  memThread* t = thread(user, id);
  if (!t) return Result<ThreadDetail>(ErrNotFound);
  ThreadDetail d;
  d.thread = view(*t);
  for (const auto& turnID : t->turns) {
    auto it = turns_.find(turnID);
    if (it != turns_.end()) d.turns.push_back(it->second.live->Detail());
  }
  g.unlock();
  // Streamed texts are joined once the lock is released.
  for (auto& turn : d.turns)
    for (auto& item : turn.items)
      if (item.streamed) item = Whole(std::move(item));
  return d;
}

Error InMemoryStore::RecordUsage(const UsageRecord& r) {
  constexpr size_t kChunk = 128;
  std::lock_guard g(mu_);
  if (usage_.empty() || usage_.back().size() == kChunk) {
    usage_.emplace_back();
    usage_.back().reserve(kChunk);
  }
  usage_.back().push_back(r);
  ++usage_count_;
  return nullptr;
}

size_t InMemoryStore::UsageCount() {
  std::lock_guard g(mu_);
  return usage_count_;
}

Error InMemoryStore::RenameProject(const std::string& user, const std::string& id, const std::string& name) {
  std::lock_guard g(mu_);
  auto it = projects_.find(id);
  if (it == projects_.end() || it->second.user_id != user) return ErrNotFound;
  it->second.name = name;
  return nullptr;
}

Error InMemoryStore::RenameThread(const std::string& user, const std::string& id, const std::string& title) {
  std::lock_guard g(mu_);
  memThread* t = thread(user, id);
  if (!t) return ErrNotFound;
  t->edit().title = title;
  return nullptr;
}

Error InMemoryStore::SaveMessages(const std::string& turnID, std::vector<Message> msgs) {
  // Saved after its log was packed, the messages share its texts at once;
  // before, they are kept whole (not copied) and encoded so once it is.
  std::shared_ptr<const PackedLog> log;
  {
    std::lock_guard g(mu_);
    auto it = turns_.find(turnID);
    if (it == turns_.end()) return ErrNotFound;
    log = it->second.live->packed;
  }
  size_t mark = std::string::npos;
  for (size_t i = msgs.size(); i-- > 0;)
    if (msgs[i].compacted) {
      mark = i;
      break;
    }
  const size_t count = msgs.size();
  if (log)
    for (auto& m : msgs)
      if (m.streamed) m = Whole(std::move(m));  // to be found among the packed pieces
  std::shared_ptr<const std::string> packed;
  std::shared_ptr<const std::vector<Message>> whole;
  std::string bytes;
  if (log && EncodeMessages(msgs, bytes, [&](std::string_view t) { return log->FindStreamed(t); })) {
    // Room left over beyond a little is given back (a long answer's bytes are not copied again for a few kB).
    if (bytes.capacity() - bytes.size() > bytes.size() / 32 + 4096) bytes.shrink_to_fit();
    packed = std::make_shared<const std::string>(std::move(bytes));
  } else {
    whole = std::make_shared<const std::vector<Message>>(std::move(msgs));
    log = nullptr;
  }
  std::shared_ptr<const PackedLog> packedSince;  // the log, when it was packed in the meantime
  {
    // The replaced messages are freed after the lock.
    std::lock_guard g(mu_);
    auto it = turns_.find(turnID);
    if (it == turns_.end()) return ErrNotFound;
    const auto& now = it->second.live->packed;
    if (packed && now != log) {
      // Packed in the meantime: this form holds no references, and the
      // packing shares nothing with it later; it stays as it is.
      log = nullptr;
    }
    if (whole && now) packedSince = now;
    it->second.packed_messages.swap(packed);
    it->second.shared_log = std::move(log);
    it->second.messages.swap(whole);
    it->second.count = count;
    it->second.mark = mark;
  }
  // Whole while the log was being packed: shared now, as the packing would have.
  if (packedSince) shareMessages(turnID, packedSince);
  return nullptr;
}

Result<agent::Item> InMemoryStore::TurnItem(const std::string& turnID, const std::string& itemID) {
  std::unique_lock g(mu_);
  auto it = turns_.find(turnID);
  if (it == turns_.end()) return Result<agent::Item>(ErrNotFound);
  LiveTurn& live = *it->second.live;
  if (live.folded_packed_) {
    for (size_t k = 0; k < live.packed->FoldedCount(); ++k)
      if (agent::Item item = live.packed->Folded(k); item.id == itemID) return item;
    return Result<agent::Item>(ErrNotFound);
  }
  auto at = live.index_.find(itemID);
  if (at == live.index_.end()) return Result<agent::Item>(ErrNotFound);
  agent::Item item = live.ItemAt(at->second);
  g.unlock();
  return Whole(std::move(item));
}

Result<agent::Thread> InMemoryStore::Thread(const std::string& user, const std::string& id) {
  std::lock_guard g(mu_);
  memThread* t = thread(user, id);
  if (!t) return Result<agent::Thread>(ErrNotFound);
  return view(*t);
}

Blob InMemoryStore::GetBlob(const std::string& user, const std::string& id) {
  std::lock_guard g(mu_);
  Blob b;
  auto it = blobs_.find(id);
  if (it == blobs_.end() || it->second.att.user_id != user) {
    b.err = ErrNotFound;
    return b;
  }
  b.att = it->second.att;
  b.data = it->second.data;
  return b;
}

Error InMemoryStore::PutBlob(const Attachment& att, std::string data) {
  auto bytes = std::make_shared<const std::string>(std::move(data));
  std::lock_guard g(mu_);
  blobs_[att.id] = memBlob{att, std::move(bytes)};
  return nullptr;
}

}  // namespace pelmora::agent
