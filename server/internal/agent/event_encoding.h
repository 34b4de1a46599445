// The last events' encodings, kept so that the followers of one turn share
// them: each of the store's delivery lanes hands an event to its followers one
// after another, so one text serves them all. Each thread also keeps the text
// it took last, so that a lane asks for the shared ones once per event.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/records.h"

namespace pelmora::agent {

class EventEncoding {
 public:
  using Encode = std::function<std::string(const Event&)>;
  explicit EventEncoding(Encode encode);

  // The text of e: a kept one when e is one of the events encoded last (the
  // same turn and sequence number, and the same object or parts), else a new one that is kept in
  // place of the oldest. Safe from any thread.
  std::shared_ptr<const std::string> Of(const Event& e);

 private:
  struct Kept {
    const Event* event = nullptr;
    int64_t seq = 0;
    std::string turn;
    EventType type = EventType::TurnStarted;
    std::string item_id, field, delta;
    std::shared_ptr<const std::string> text;
    // The same object, or the same event decoded again (each lane decodes a
    // packed log's events for itself): a turn's seq names one event.
    bool Is(const Event& e) const;
  };
  // Lanes apart by a few events still share one text each.
  static constexpr size_t kKept = 4;
  Encode encode_;
  std::mutex mu_;
  std::array<Kept, kKept> kept_;
  size_t next_ = 0;    // the slot to fill next
  const uint64_t id_;  // tells the threads' own kept texts apart
};

}  // namespace pelmora::agent
