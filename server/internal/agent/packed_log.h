// A finished turn's events in a compact form. A running turn keeps each event
// whole; once it has finished nothing changes them, so the store packs them:
// the strings many events repeat (turn id, item id, field) are kept
// once, every text piece lives in one buffer, and the turn and item records
// stay the very objects the events carried. Unpacking gives back events equal
// in every member, so they encode to the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/records.h"

namespace pelmora::agent {

class PackedLog {
 public:
  // Packs events (seq 1..n in order); null when they do not fit the compact
  // form (a table or the text buffer beyond 32-bit offsets).
  static std::shared_ptr<const PackedLog> Pack(const std::vector<std::shared_ptr<const Event>>& events);

  int64_t Size() const { return static_cast<int64_t>(entries_.size()); }
  // The event of seq i+1.
  Event At(size_t i) const;
  // Heap bytes held (for benchmarks).
  size_t Bytes() const;

 private:
  struct Entry {
    uint32_t delta;                        // offset of its piece in deltas_ (its end: the next entry's offset)
    uint32_t turn_id, item_id, field;        // indices into strings_
    uint32_t type;                         // the EventType
    uint32_t turn, item;                   // indices into turns_ / items_; 0: none
  };
  std::vector<Entry> entries_;
  uint32_t end_ = 0;  // end of the last piece
  std::string deltas_;
  std::vector<std::string> strings_;
  std::vector<Shared<agent::Turn>> turns_;
  std::vector<Shared<agent::Item>> items_;
};

}  // namespace pelmora::agent
