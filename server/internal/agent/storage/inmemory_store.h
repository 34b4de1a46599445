// The in-memory conversation store: projects, threads, turns with their live
// event logs, model messages, attachments and usage records, all lost when
// the process ends.
//
// One lock guards every operation, and it is held only for lookups, small
// copies and the append itself: appending an event never moves earlier
// events, and no work under the lock grows with the length of a log (reads
// such as Events still copy the tail they asked for). The list of threads is
// joined from each thread's JSON text, kept from one listing to the next and
// made again (one record) only after that thread changed.
//
// Subscriptions are served by a few delivery threads of the store (lanes),
// each subscription by one of them, so that its callbacks run one at a time
// and in order while thousands of followers of one turn are served in
// parallel (a turn's followers fill a lane by blocks of kLaneBlock). An
// append records the event, marks its turn pending on each lane holding one
// of its subscribers and wakes those lanes (once, if they are not already
// awake); each lane then hands the new events to its subscribers of the
// turn, outside the lock. The lanes' threads start with the first
// subscription and end once none is left. Pull followers (Follow) get the
// turn's wake signal, which an append fires only when someone took it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "agent/interfaces.h"
#include "agent/storage/packed_log.h"

namespace pelmora::agent {

class InMemoryStore;

// The store's delivery threads, and the followers of one turn that one of
// them takes before the next lane takes the next ones.
constexpr size_t kDeliveryLanes = 4;
constexpr size_t kLaneBlock = 64;

// A run of a turn's log taken under the lock and read outside it: the packed
// events it starts with and the whole ones after them.
struct LogTail {
  std::shared_ptr<const PackedLog> packed;           // seq from+1 .. packed->Size(), when from is inside it
  std::vector<std::shared_ptr<const Event>> events;  // the events after those
  int64_t from = 0;                                  // the seq before the first event
  // Calls fn with each event in seq order until it returns false.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    if (packed)
      for (int64_t s = from; s < packed->Size(); ++s)
        if (!fn(packed->At(static_cast<size_t>(s)))) return;
    for (const auto& e : events)
      if (!fn(*e)) return;
  }
};

// A turn as it runs: the turn record, the items folded from its events, the
// numbered log and its followers. Used under the store's lock only. The text
// an item's deltas stream is not copied into the item: ItemAt() and Folded()
// hand it out as the delta events' pieces (Item::streamed), joined by their
// readers once the lock is released, and an answer's item.completed takes
// those pieces over (Store::Append).
//
// Once the turn has finished, its log is packed (PackedLog) outside the lock
// and swapped in; events logged after that stay whole behind the packed ones.
struct LiveTurn {
  using Log = std::deque<std::shared_ptr<const Event>>;
  agent::Turn turn;
  // As the events that started or completed them carried them (shared with
  // those events; the deltas since are in streamed_); once packed, empty: the packed
  // log holds them (until an event logged after the packing touches one).
  std::vector<Shared<agent::Item>> items;
  std::shared_ptr<const PackedLog> packed;  // seq 1..packed->Size(); null until packed
  // The rest: (*log)[i] has seq packed+i+1; events never move. Null while
  // there is none after the packed ones.
  std::unique_ptr<Log> log;
  SignalPtr wake;  // taken by Events; null until someone took it

  explicit LiveTurn(agent::Turn t);
  // Numbers, folds and logs e. Hands back the logged event and the wake
  // signal to fire (null when nobody took one); the caller fires it once the
  // lock is released.
  std::shared_ptr<const Event> Push(Event e, SignalPtr* fire);
  void Apply(const Event& e);
  // The item at position k of items with the text its deltas streamed since
  // it was started or completed: as those pieces (Item::streamed) when the
  // record itself has no text and only text deltas followed it, else joined.
  // Whole() joins them, best once the lock is released.
  agent::Item ItemAt(size_t k) const;
  // All the items so, shared where no delta followed them.
  std::vector<Shared<agent::Item>> Folded() const;
  // The events after since, to be read once the lock is released.
  LogTail Tail(int64_t since) const;
  TurnDetail Detail() const;
  int64_t PackedSize() const { return packed ? packed->Size() : 0; }
  int64_t LogSize() const { return log ? static_cast<int64_t>(log->size()) : 0; }
  int64_t Size() const { return PackedSize() + LogSize(); }
  bool Done() const { return turn.status != TurnStatus::Running; }
  // Takes the current wake signal, making one when there is none.
  SignalPtr TakeWake();

 private:
  friend class InMemoryStore;
  struct Sub;
  // Makes the folded items whole again after packing (before an event changes them).
  void unfold();
  // Folds a logged event in: a delta is kept as the event itself, so that
  // a streaming text is held once, in the log.
  void fold(const std::shared_ptr<const Event>& logged);
  std::unordered_map<std::string, size_t> index_;  // item id -> first position in items
  // The deltas of one item since its last record, in order.
  struct Deltas {
    std::vector<std::shared_ptr<const Event>> events;
    size_t text = 0;      // the bytes of the text deltas
    bool output = false;  // some are output deltas
  };
  // An item.completed taking its item's streamed text (Store::Append).
  void takeStreamed(Event& e);
  // Position in items -> the deltas of that item since its last record.
  std::unordered_map<size_t, Deltas> streamed_;
  bool folded_packed_ = false;  // the folded items are those of packed
  // The subscribers, by the delivery lane serving them.
  std::array<std::vector<std::shared_ptr<Sub>>, kDeliveryLanes> subs_;
  unsigned pending_ = 0;                // the lanes it is queued on (a bit each)
  size_t first_lane_ = kDeliveryLanes;  // the lane of its first followers; none yet
  bool packing_ = false;                // packed, or being packed
  std::atomic<bool> deleted_{false};    // its thread was deleted
};

// Deep copies of items (never an absent list).
std::vector<Item> CloneItems(const std::vector<Item>& items);

class InMemoryStore : public Store, public Blobs {
 public:
  InMemoryStore() = default;
  // Ends every subscription (base::ErrCanceled) and joins the delivery threads.
  ~InMemoryStore() override;

  Result<Event> Append(Event e) override;
  Error CreateProject(const agent::Project& p) override;
  Error CreateThread(const agent::Thread& t) override;
  Error CreateTurn(const agent::Turn& t) override;
  Error DeleteProject(const std::string& user, const std::string& id) override;
  Error DeleteThread(const std::string& user, const std::string& id) override;
  EventsResult Events(const std::string& user, const std::string& turnID, int64_t since) override;
  Result<std::vector<agent::Thread>> ListChildren(const std::string& user, const std::string& parentID) override;
  Result<std::vector<agent::Project>> ListProjects(const std::string& user) override;
  Result<std::vector<agent::Thread>> ListThreads(const std::string& user) override;
  // From each thread's text kept since its last change (made again when its
  // record changed or its last turn started or ended).
  Error AppendThreadList(const std::string& user, std::string& out) override;
  Result<std::vector<Message>> Messages(const std::string& user, const std::string& threadID) override;
  Result<std::vector<Message>> History(const std::string& user, const std::string& threadID) override;
  Error MoveThread(const std::string& user, const std::string& threadID, const std::string& projectID) override;
  Result<agent::Project> Project(const std::string& user, const std::string& id) override;
  Result<ThreadDetail> ReadThread(const std::string& user, const std::string& id) override;
  Error RecordUsage(const UsageRecord& r) override;
  Error RenameProject(const std::string& user, const std::string& id, const std::string& name) override;
  Error RenameThread(const std::string& user, const std::string& id, const std::string& title) override;
  Error SaveMessages(const std::string& turnID, std::vector<Message> msgs) override;
  Result<agent::Item> TurnItem(const std::string& turnID, const std::string& itemID) override;
  Result<agent::Thread> Thread(const std::string& user, const std::string& id) override;
  Result<SubscriptionPtr> Subscribe(const std::string& user, const std::string& turnID, int64_t since, EventFn onEvent,
                                    EndFn onEnd) override;

  Blob GetBlob(const std::string& user, const std::string& id) override;
  Error PutBlob(const Attachment& att, std::string data) override;

  // Ends every subscription (base::ErrCanceled), refuses new ones and joins
  // the delivery threads. Idempotent.
  void Close();

  // Number of usage records kept (for tests and benchmarks).
  size_t UsageCount();
  // Subscriptions registered and not yet ended (for tests).
  size_t Subscriptions();
  // Whether a turn's log is packed (for tests and benchmarks).
  bool Packed(const std::string& turnID);

 private:
  // A thread and its turns. Its text in the list of threads is kept once
  // made, with the running state it was made with; edit() drops it, so
  // every change of the record goes through edit().
  class memThread {
   public:
    explicit memThread(agent::Thread t) : thread_(std::move(t)) {}
    const agent::Thread& thread() const { return thread_; }
    agent::Thread& edit() {
      listed_.clear();
      return thread_;
    }
    std::vector<std::string> turns;
    std::shared_ptr<const LiveTurn> last;  // the live turn of turns.back()

   private:
    friend class InMemoryStore;
    agent::Thread thread_;
    std::string listed_;  // JsonText of the record; empty until made
    bool listed_running_ = false;
  };
  struct memTurn {
    std::shared_ptr<LiveTurn> live;
    // The saved messages in the record form (record_codec.h), or whole:
    // while the turn's log is not packed yet, and when they hold a value
    // without a record form. Once the log is packed, texts that its pieces
    // spell (the streamed answer, the reasoning) are references into them,
    // and shared_log is that log.
    std::shared_ptr<const std::string> packed_messages;
    std::shared_ptr<const PackedLog> shared_log;
    std::shared_ptr<const std::vector<Message>> messages;
    size_t count = 0;                 // messages saved
    size_t mark = std::string::npos;  // the position of its last compaction mark
  };
  struct memBlob {
    Attachment att;
    std::shared_ptr<const std::string> data;
  };
  class Handle;
  friend class Handle;

  memThread* thread(const std::string& user, const std::string& id);
  // Messages, or History when fromMark is set.
  Result<std::vector<Message>> messages(const std::string& user, const std::string& threadID, bool fromMark);
  agent::Thread view(const memThread& t) const;
  // Whether the thread's last turn is running.
  static bool running(const memThread& t);
  // The thread's text in the list of threads, made again when it is stale.
  static const std::string& listed(memThread& t);
  // The user's top-level threads, the most recently updated first.
  std::vector<memThread*> topThreads(const std::string& user);
  // Queues a live turn on each lane holding one of its subscribers (or on
  // lane k only); hands back the lanes that must be woken (a bit each).
  unsigned queue(const std::shared_ptr<LiveTurn>& live);
  unsigned queue(const std::shared_ptr<LiveTurn>& live, size_t k);
  void wakeDelivery(unsigned lanes);
  // With no subscription left, the running lanes to wake so that their threads end.
  unsigned idleLanes();
  void deliveryLoop(size_t k);
  void unsubscribe(const std::shared_ptr<LiveTurn::Sub>& sub);
  // Packs a finished turn's log: copied out a bounded run at a time, packed
  // outside the lock, swapped in at once. Then the saved messages are encoded
  // sharing the texts that the packed pieces hold, and after a large turn the
  // memory it freed goes back to the system.
  void pack(const std::shared_ptr<LiveTurn>& live);
  void shareMessages(const std::string& turnID, const std::shared_ptr<const PackedLog>& log);
  // Gives the allocator's free memory back to the system after a turn was
  // packed: at once after a large turn, else once turns have paused.
  void trimHeap(size_t turnBytes);

  std::mutex mu_;
  std::map<std::string, agent::Project> projects_;
  std::map<std::string, memThread> threads_;
  std::map<std::string, memTurn> turns_;
  std::map<std::string, memBlob> blobs_;
  // Usage records in fixed-size chunks: appending never moves earlier
  // records while the lock is held.
  std::vector<std::vector<UsageRecord>> usage_;
  size_t usage_count_ = 0;

  // Delivery (under mu_ unless noted).
  struct Lane {
    std::vector<std::shared_ptr<LiveTurn>> pending;
    std::condition_variable cv;
    bool awake = false;    // its thread is running a round or was already woken
    bool running = false;  // its thread runs (it may have ended and wait to be joined)
    std::thread thread;
    std::thread::id id;
    // The subscription whose callback runs now (set by the lane's thread only).
    std::atomic<const LiveTurn::Sub*> current{nullptr};
  };
  std::array<Lane, kDeliveryLanes> lanes_;
  size_t next_lane_ = 0;
  bool closed_ = false;
  size_t sub_count_ = 0;
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  // When lane 0's thread gives the heaps' free memory back, after small
  // turns; none when zero.
  std::chrono::steady_clock::time_point trim_at_{};
};

std::shared_ptr<InMemoryStore> NewInMemoryStore();

}  // namespace pelmora::agent
