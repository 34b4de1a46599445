/*
 * A single table of options drives both the parser and the usage text: each entry ties a flag name
 * and its help line to a string member of AppServerOptions. ParseAppServerOptions walks the
 * arguments, looks each flag up in the table and writes the value through the member pointer.
 * AppServerUsage prints the same entries, so a new row is parsed and listed with no other change.
 * Every failure returns the error together with diagnostics that end in the usage text.
 */
#include "cmd/vusk/options.h"

namespace pelmora::vusk {

namespace {

struct Option {
  const char* name;
  const char* help;
  // The member pointer lets one assignment in the parser fill whichever field the entry names.
  std::string AppServerOptions::*field;
};

const Option kOptions[] = {
    {"listen", "serve HTTP + SSE on this address instead of stdio", &AppServerOptions::listen},
    {"origins", "comma-separated CORS origins for --listen", &AppServerOptions::origins},
};

const Option* find(const std::string& name) {
  for (const auto& o : kOptions)
    if (name == o.name) return &o;
  return nullptr;
}

}  // namespace

std::string AppServerUsage() {
  AppServerOptions defaults;
  std::string out = "Usage of app-server:\n";
  for (const auto& o : kOptions) {
    out += "  -" + std::string(o.name) + " string\n    \t" + o.help;
    // Defaults come from a default-constructed struct, so only fields with a non-empty initializer
    // get a "(default ...)" suffix.
    const std::string& def = defaults.*(o.field);
    if (!def.empty()) out += " (default \"" + def + "\")";
    out += "\n";
  }
  return out;
}

ParsedOptions ParseAppServerOptions(const std::vector<std::string>& args) {
  ParsedOptions p;
  auto fail = [&](const std::string& msg) {
    p.err = base::NewError(msg);
    p.diagnostics = msg + "\n" + AppServerUsage();
    return p;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument without a leading dash stops parsing; everything after it is left
    // unread.
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends parsing
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string name = a.substr(dashes);
    // "---listen" leaves "-listen" and "-=x" leaves "=x" after the dashes, and both are rejected
    // here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    // "-listen=:9000" splits into the name "listen" and the value ":9000"; "--origins=" sets an
    // empty value.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Option* o = find(name);
    if (!o) {
      // Help is checked only after the table lookup fails; its diagnostics are the usage alone,
      // without a message line.
      if (name == "h" || name == "help") {
        p.err = base::NewError("flag: help requested");
        p.diagnostics = AppServerUsage();
        return p;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      // With no "=", the next argument is taken as the value whatever it looks like, even "-x".
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    // A repeated flag overwrites the earlier value, so the last one counts.
    p.options.*(o->field) = value;
  }
  return p;
}

}  // namespace pelmora::vusk
