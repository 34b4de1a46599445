// A finished turn's events and folded items in a compact form. A running turn
// keeps each event whole; once it has finished nothing changes them, so the
// store packs them into two buffers: every text piece, each string that
// events repeat (turn id, item id, field) once, and each turn and item record
// once in the binary record form (record_codec.h), ids as references to those
// strings and an item's streamed text as a reference to its pieces when they
// spell it. Per event only a delta offset and six small codes remain.
// Unpacking gives back events and items equal in every member, so they encode
// to the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"

namespace pelmora::agent {

class PackedLog {
 public:
  // Packs events (seq 1..n in order) and the items folded from them; null
  // when they do not fit the compact form (beyond 32-bit offsets).
  static std::shared_ptr<const PackedLog> Pack(const std::vector<std::shared_ptr<const Event>>& events,
                                               const std::vector<Shared<agent::Item>>& folded);

  int64_t Size() const { return static_cast<int64_t>(n_); }
  // The event of seq i+1.
  Event At(size_t i) const;
  // The folded items, in their order.
  size_t FoldedCount() const { return nf_; }
  agent::Item Folded(size_t k) const;
  // Heap bytes held (for benchmarks).
  size_t Bytes() const;

  // All the text pieces, in log order, as one run of bytes.
  std::string_view Pieces() const { return pieces_; }
  // Where in Pieces() an item's streamed text or output spells exactly text
  // (its last unbroken run of pieces), or npos. For sharing that text.
  size_t FindStreamed(std::string_view text) const;

 private:
  enum Code { kTurnID, kItemID, kField, kType, kTurn, kItem, kCodes };
  struct Packer;  // builds one (packed_log.cpp)
  uint32_t code(size_t i, int k) const;
  std::string_view str(uint32_t k) const;
  std::string_view record(uint32_t k) const;
  agent::Item item(uint32_t k) const;
  agent::Turn turn(uint32_t k) const;

  // pieces_: every delta, in order. bytes_: the strings, then the records,
  // then the codes (kCodes per event, width_ bytes each, little end first).
  std::string pieces_, bytes_;
  // offs_: n_+1 piece starts (into pieces_), ns_+1 string starts, nr_+1
  // record starts (into bytes_), then nf_ record numbers of the folded items.
  std::vector<uint32_t> offs_;
  // The streamed runs that items' texts and outputs are (from, to in pieces_).
  std::vector<std::pair<uint32_t, uint32_t>> runs_;
  size_t n_ = 0, ns_ = 0, nr_ = 0, nf_ = 0;
  size_t codes_at_ = 0;
  uint8_t width_ = 1;
};

}  // namespace pelmora::agent
