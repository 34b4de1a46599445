// Reading the process environment.
#pragma once

#include <string>

namespace pelmora::base {

// The value of the environment variable name; "" when it is not set.
std::string EnvValue(const char* name);

}  // namespace pelmora::base
