// Reading the process environment.
#pragma once

#include <string>

#include "base/httpclient.h"

namespace pelmora::base {

// The value of the environment variable name; "" when it is not set.
std::string EnvValue(const char* name);

// The proxies the environment names: http_proxy for http; https_proxy or
// HTTPS_PROXY for https; all_proxy or ALL_PROXY for both; no_proxy or
// NO_PROXY for the hosts reached directly.
ProxySettings ProxySettingsFromEnvironment();

}  // namespace pelmora::base
