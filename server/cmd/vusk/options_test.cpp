/*
 * Tests the app-server flag parser in two tables. One table lists accepted argument lists with the
 * listen and origins values they must give, and expects no error or diagnostics. The other lists
 * rejected lists with their exact error text and expects the diagnostics to be that text followed
 * by the usage, or the usage alone for help requests.
 */
#include "cmd/vusk/options.h"

#include <gtest/gtest.h>

namespace pelmora::vusk {
namespace {

TEST(AppServerOptions, Accepted) {
  struct Case {
    std::vector<std::string> args;
    std::string listen, origins;
  };
  // This must match the initializer of AppServerOptions::origins; any case that does not set
  // origins expects it.
  const std::string def = "http://localhost:1420,http://localhost:3002";
  std::vector<Case> cases = {
      {{}, "", def},
      {{"--listen", "127.0.0.1:8080"}, "127.0.0.1:8080", def},
      {{"-listen=:9000"}, ":9000", def},
      {{"--listen=127.0.0.1:1", "-origins", "http://a,http://b"}, "127.0.0.1:1", "http://a,http://b"},
      {{"--origins="}, "", ""},
      {{"--listen", "-x"}, "-x", def},                      // the next argument is the value, whatever it is
      {{"--listen", "a", "--listen", "b"}, "b", def},       // the last one counts
      {{"serve", "--listen", "a"}, "", def},                // stops at the first non-option
      {{"--listen", "a", "-", "--listen", "b"}, "a", def},  // a lone dash is no option
      {{"--", "--listen", "a"}, "", def},                   // "--" ends the options
  };
  for (const auto& c : cases) {
    auto p = ParseAppServerOptions(c.args);
    std::string joined;
    // The joined arguments label a failing expectation so the case can be found.
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(p.err, nullptr) << joined;
    EXPECT_EQ(p.diagnostics, "") << joined;
    EXPECT_EQ(p.options.listen, c.listen) << joined;
    EXPECT_EQ(p.options.origins, c.origins) << joined;
  }
}

TEST(AppServerOptions, ErrorsComeBackWithTheOptionList) {
  // Only origins shows a default, because the default of listen is the empty string.
  const std::string usage =
      "Usage of app-server:\n"
      "  -listen string\n"
      "    \tserve HTTP + SSE on this address instead of stdio\n"
      "  -origins string\n"
      "    \tcomma-separated CORS origins for --listen (default \"http://localhost:1420,http://localhost:3002\")\n";
  EXPECT_EQ(AppServerUsage(), usage);
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool help;
  };
  // The last case shows that a help request after a valid option still ends parsing as help.
  std::vector<Case> cases = {
      {{"--port", "1"}, "flag provided but not defined: -port", false},
      {{"--listen"}, "flag needs an argument: -listen", false},
      {{"---listen", "x"}, "bad flag syntax: ---listen", false},
      {{"-=x"}, "bad flag syntax: -=x", false},
      {{"-h"}, "flag: help requested", true},
      {{"--help"}, "flag: help requested", true},
      {{"--listen", "a", "-help"}, "flag: help requested", true},
  };
  for (const auto& c : cases) {
    auto p = ParseAppServerOptions(c.args);
    EXPECT_EQ(base::Text(p.err), c.err);
    // Help requests give the usage alone; every other error puts its message on a line before the
    // usage.
    EXPECT_EQ(p.diagnostics, c.help ? usage : c.err + "\n" + usage);
  }
}

}  // namespace
}  // namespace pelmora::vusk
