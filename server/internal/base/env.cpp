/*
 * Reads environment variables, an unset one as empty, and gathers the proxy variables into
 * ProxySettings.
 */
#include "base/env.h"

#include <cstdlib>

namespace pelmora::base {

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

ProxySettings ProxySettingsFromEnvironment() {
  // A lower-case name that is set but empty also falls back to the upper-case one.
  auto either = [](const char* lower, const char* upper) {
    std::string v = EnvValue(lower);
    return v.empty() ? EnvValue(upper) : v;
  };
  return {EnvValue("http_proxy"), either("https_proxy", "HTTPS_PROXY"), either("all_proxy", "ALL_PROXY"),
          either("no_proxy", "NO_PROXY")};
}

}  // namespace pelmora::base
