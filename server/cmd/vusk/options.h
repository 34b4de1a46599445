// Options of `vusk app-server`: one or two leading dashes, the value after "="
// or as the next argument, parsing stops at the first argument that is not an
// option (the rest is ignored); -h and --help ask for the option list.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace pelmora::vusk {

struct AppServerOptions {
  std::string listen;  // empty: the line protocol on standard input and output
  std::string origins = "http://localhost:1420,http://localhost:3002";
};

// The outcome of parsing: the options, or an error whose text is the parser's
// message ("flag: help requested" for a help request). diagnostics is what the
// program writes to standard error: the message and the option list.
struct ParsedOptions {
  AppServerOptions options;
  base::Error err;
  std::string diagnostics;
};

// Parses the arguments after "app-server".
ParsedOptions ParseAppServerOptions(const std::vector<std::string>& args);

// The option list as printed after a parse error or a help request.
std::string AppServerUsage();

}  // namespace pelmora::vusk
