#include "agent/event_encoding.h"

namespace pelmora::agent {

std::shared_ptr<const std::string> EventEncoding::Of(const Event& e) {
  std::lock_guard g(mu_);
  if (event_ != &e || seq_ != e.seq || turn_ != e.turn_id) {
    text_ = std::make_shared<const std::string>(encode_(e));
    event_ = &e;
    seq_ = e.seq;
    turn_ = e.turn_id;
  }
  return text_;
}

}  // namespace pelmora::agent
