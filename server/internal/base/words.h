// Wire words of enums. An enum numbered from 0 without gaps declares, beside
// its enumerators, word(e): a pointer to each enumerator's word, null past the
// last one (a switch over every case, so that -Wswitch checks the list). The
// enum's words are then written and read back only through these.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmora::base {

// e's word; empty for a value outside the enum.
template <class E>
const std::string& WordOf(E e) {
  static const std::string none;
  const std::string* s = word(e);
  return s ? *s : none;
}

// The enumerator whose word is w, if any.
template <class E>
std::optional<E> ParseWord(std::string_view w) {
  for (int i = 0;; ++i) {
    const std::string* s = word(static_cast<E>(i));
    if (!s) return std::nullopt;
    if (*s == w) return static_cast<E>(i);
  }
}

// Every enumerator in order (for listing the words).
template <class E, class F>
void EachWord(F f) {
  for (int i = 0; word(static_cast<E>(i)); ++i) f(static_cast<E>(i));
}

}  // namespace pelmora::base
