// Waiting in tests for something that happens on another thread or in another
// process: poll a condition until it holds or a deadline passes. The deadline
// is an upper bound for a machine that other work keeps busy; on a quiet one
// the wait ends the moment the condition holds.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace pelmora::testing {

// The default upper bound of a wait.
inline constexpr std::chrono::seconds kPatience{60};

// Polls `condition` (first at once, then every millisecond or so, backing off
// to 20 ms) until it answers true, or until `deadline` has passed; then answers
// its last answer, asked once more after the deadline.
template <class F>
bool Eventually(F&& condition, std::chrono::steady_clock::duration deadline = kPatience) {
  using namespace std::chrono_literals;
  auto until = std::chrono::steady_clock::now() + deadline;
  std::chrono::microseconds step = 500us;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
    step = std::min<std::chrono::microseconds>(step * 2, 20ms);
  }
  return static_cast<bool>(condition());
}

}  // namespace pelmora::testing
