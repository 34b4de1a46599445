// Wire words: turn and item statuses, item types and event types are enums,
// converted to and from their JSON text here and nowhere else.
//
// A record member holds a Wire<E>: it converts to E for a switch (so -Wswitch
// checks every case) and may be set from or compared with a string literal,
// which is checked while compiling: a word that is not one of E's fails to build.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace pelmora::agent {

enum class TurnStatus : uint8_t { None, Running, Completed, Interrupted, Failed };
enum class ItemStatus : uint8_t { None, InProgress, Completed, Failed };
enum class ItemType : uint8_t {
  None,
  UserMessage,
  Reasoning,
  AgentMessage,
  WebSearch,
  Command,
  FileChange,
  Artifact,
  Subagent,
  Memory,
  Compaction,
};
enum class EventType : uint8_t { None, TurnStarted, ItemStarted, ItemDelta, ItemCompleted, TurnCompleted };

// The words of each enum in the order of its values; None is the empty text.
template <class E>
struct WireWords;
template <>
struct WireWords<TurnStatus> {
  static constexpr std::array<std::string_view, 5> words{"", "running", "completed", "interrupted", "failed"};
};
template <>
struct WireWords<ItemStatus> {
  static constexpr std::array<std::string_view, 4> words{"", "in_progress", "completed", "failed"};
};
template <>
struct WireWords<ItemType> {
  static constexpr std::array<std::string_view, 11> words{
      "",        "user_message", "reasoning", "agent_message", "web_search", "command",
      "file_change", "artifact", "subagent",  "memory",        "compaction"};
};
template <>
struct WireWords<EventType> {
  static constexpr std::array<std::string_view, 6> words{"",           "turn.started",   "item.started",
                                                         "item.delta", "item.completed", "turn.completed"};
};

template <class E>
constexpr std::string_view ToWire(E e) {
  const auto& w = WireWords<E>::words;
  auto i = static_cast<size_t>(e);
  return i < w.size() ? w[i] : std::string_view();
}

// The value of a word, or none for a word E does not have.
template <class E>
constexpr std::optional<E> ParseWire(std::string_view word) {
  const auto& w = WireWords<E>::words;
  for (size_t i = 0; i < w.size(); ++i)
    if (w[i] == word) return static_cast<E>(i);
  return std::nullopt;
}
inline std::optional<TurnStatus> ParseTurnStatus(std::string_view w) { return ParseWire<TurnStatus>(w); }
inline std::optional<ItemStatus> ParseItemStatus(std::string_view w) { return ParseWire<ItemStatus>(w); }
inline std::optional<ItemType> ParseItemType(std::string_view w) { return ParseWire<ItemType>(w); }
inline std::optional<EventType> ParseEventType(std::string_view w) { return ParseWire<EventType>(w); }

template <class E>
class Wire {
 public:
  using Enum = E;
  constexpr Wire() = default;
  constexpr Wire(E e) : e_(e) {}  // NOLINT: implicit on purpose
  // From a literal word, checked while compiling.
  consteval Wire(const char* word) : e_(known(word)) {}  // NOLINT

  constexpr operator E() const { return e_; }  // NOLINT
  constexpr std::string_view wire() const { return ToWire(e_); }
  friend constexpr bool operator==(Wire a, Wire b) { return a.e_ == b.e_; }
  friend constexpr bool operator==(Wire a, E b) { return a.e_ == b; }
  friend std::ostream& operator<<(std::ostream& os, Wire w) { return os << '"' << w.wire() << '"'; }

 private:
  static consteval E known(const char* word) {
    auto e = ParseWire<E>(word);
    if (!e) throw "not a wire word of this type";  // fails the build
    return *e;
  }
  E e_{};
};

}  // namespace pelmora::agent
