// The memory tool: the model reads and edits memory files through virtual
// paths under /memories (user, project and team scopes).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/memory/memory.h"
#include "agent/records.h"

namespace pelmora::agent {

// The tool's commands. Their words are the ones its declaration offers.
enum class MemoryCommand { View, Create, StrReplace, Insert, Delete, Rename };
const std::string& ToWire(MemoryCommand c);  // "view", "str_replace", ...
std::optional<MemoryCommand> ParseMemoryCommand(std::string_view word);

// Arguments of one call; absent members are empty.
struct memoryArgs {
  std::string command;  // a MemoryCommand, as the model wrote it
  std::string path, file_text, old_str, new_str;
  int64_t insert_line = 0;
  std::string insert_text, new_path;
};
// Decodes a call's JSON arguments.
Error decodeMemoryArgs(const Json& args, memoryArgs& out);

// The tool's declaration.
ToolSpec memoryToolSpec();

// The conversation a call works for.
struct MemoryCaller {
  Agent& agent;
  std::string user;
  agent::Thread thread;
};

// Result of one command: the text for the model and the change it made, or
// an error whose text the model gets behind "error: ".
struct MemoryOutcome {
  std::string text;
  std::optional<FileChange> change;
  Error err;
};
MemoryOutcome memoryRun(const MemoryCaller& c, const memoryArgs& a);

// The key and file name of a memory path (name empty for a scope directory).
struct MemoryPath {
  MemoryKey key;
  std::string name;
};
Result<MemoryPath> parseMemoryPath(const MemoryCaller& c, const std::string& path);

// "/memories/<scope>/ (<n> files)" and one line per file; empty when the list fails.
std::string listing(const MemoryCaller& c, const MemoryKey& key);
// Every "\n"-separated piece behind its line number ("%4d\t").
std::string numbered(const std::string& text);
// The text in double quotes with Go-style escapes.
std::string quoteText(const std::string& s);

}  // namespace pelmora::agent
