#include "base/env.h"

#include <cstdlib>

namespace pelmora::base {

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace pelmora::base
