// The in-memory conversation store: projects, threads, turns with their live
// event logs, model messages, attachments and usage records. One lock guards
// every operation; followers wait on a turn's broadcast signal outside it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "agent/interfaces.h"

namespace pelmora::agent {

// A turn as it runs: the turn record, the items folded from its events, the
// numbered log and the signal that the next append fires. Used under the
// store's lock only.
struct LiveTurn {
  agent::Turn Turn;
  std::vector<agent::Item> Items;
  std::vector<Event> Events;
  SignalPtr Wake;

  explicit LiveTurn(agent::Turn t);
  // Numbers, folds and logs e; installs a fresh Wake and hands back the one
  // to fire (the caller fires it once the store lock is released).
  Event Push(Event e, SignalPtr* fire = nullptr);
  void Apply(const Event& e);
  std::vector<Event> Since(int64_t since) const;
  TurnDetail Detail() const;
};

// Deep copies of items (never an absent list).
std::vector<Item> CloneItems(const std::vector<Item>& items);

class MemoryStore : public Store, public Blobs {
 public:
  MemoryStore() = default;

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
  Result<std::vector<Message>> Messages(const std::string& user, const std::string& threadID) override;
  Error MoveThread(const std::string& user, const std::string& threadID, const std::string& projectID) override;
  Result<agent::Project> Project(const std::string& user, const std::string& id) override;
  Result<ThreadDetail> ReadThread(const std::string& user, const std::string& id) override;
  Error RecordUsage(const UsageRecord& r) override;
  Error RenameProject(const std::string& user, const std::string& id, const std::string& name) override;
  Error RenameThread(const std::string& user, const std::string& id, const std::string& title) override;
  Error SaveMessages(const std::string& turnID, const std::vector<Message>& msgs) override;
  Result<agent::Thread> Thread(const std::string& user, const std::string& id) override;

  Blob GetBlob(const std::string& user, const std::string& id) override;
  Error PutBlob(const Attachment& att, std::string data) override;

  // Number of usage records kept (for tests and benchmarks).
  size_t UsageCount();

 private:
  struct memThread {
    agent::Thread thread;
    std::vector<std::string> turns;
  };
  struct memTurn {
    std::shared_ptr<LiveTurn> live;
    std::vector<Message> messages;
  };
  struct memBlob {
    Attachment att;
    std::shared_ptr<const std::string> data;
  };

  memThread* thread(const std::string& user, const std::string& id);
  agent::Thread view(const memThread& t) const;

  std::mutex mu_;
  std::map<std::string, agent::Project> projects_;
  std::map<std::string, memThread> threads_;
  std::map<std::string, memTurn> turns_;
  std::map<std::string, memBlob> blobs_;
  std::vector<UsageRecord> usage_;
};

std::shared_ptr<MemoryStore> NewMemoryStore();

// Consumes a turn's events: replays those after since, then follows new ones
// until the turn is finished, calling fn(nullptr) once per heartbeat period.
// fn returning an error stops it (with success). Returns an error only when
// the store refuses the turn.
Error Follow(const Ctx& ctx, Store& store, const std::string& user, const std::string& turnID, int64_t since,
             std::chrono::nanoseconds heartbeat, const std::function<Error(const Event*)>& fn);

}  // namespace pelmora::agent
