// Thread titles and turn modes.
#include "agent/engine.h"

namespace pelmora::agent {

bool readOnlyTool(const std::string& name) {
  return name == "read_file" || name == "shell" || name == "web_search" || name == "show_file";
}
std::string modeNote(const std::string&) { return ""; }
void Run::title(const std::string&) {}

}  // namespace pelmora::agent
