// Tests compare wire words with texts known only at run time (the production
// code compares with literal words, checked while compiling).
#pragma once

#include <string_view>
#include <type_traits>

#include "agent/wire.h"

namespace pelmora::agent {

template <class E, class S>
  requires std::is_convertible_v<const S&, std::string_view>
bool operator==(const Wire<E>& w, const S& text) {
  return w.wire() == std::string_view(text);
}

}  // namespace pelmora::agent
