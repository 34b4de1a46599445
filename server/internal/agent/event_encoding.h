// The last event's encoding, kept so that the followers of one turn share it:
// they get each event one after another on the store's delivery thread, so
// one text serves them all.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/records.h"

namespace pelmora::agent {

class EventEncoding {
 public:
  using Encode = std::function<std::string(const Event&)>;
  explicit EventEncoding(Encode encode) : encode_(std::move(encode)) {}

  // The text of e: the kept one when e is the event encoded last (the same
  // object, turn and sequence number), else a new one that is kept instead.
  // Safe from any thread.
  std::shared_ptr<const std::string> Of(const Event& e);

 private:
  Encode encode_;
  std::mutex mu_;
  const Event* event_ = nullptr;
  int64_t seq_ = 0;
  std::string turn_;
  std::shared_ptr<const std::string> text_;
};

}  // namespace pelmora::agent
