// Memory in the prompt: the section of the system text that loads each
// scope's index, and automatic memory after a completed turn.
#pragma once

#include <string>
#include <vector>

#include "agent/memory/memory.h"
#include "agent/records.h"

namespace pelmora::agent {

// Texts of the memory section.
extern const char* const kMemoryIntro;
extern const char* const kMemoryNoProject;
extern const char* const kMemoryTeamNote;
extern const char* const kMemoryTruncated;
// The automatic-memory request, with three "%s" placeholders: index lines,
// user text, reply.
extern const char* const kAutoMemoryTemplate;

// The memory section for a conversation, or "" when memory is off.
std::string memoryBlock(Agent& agent, const std::string& user, const agent::Thread& thread);
// The part of an index shown to a model: at most 200 lines and 25600 bytes.
std::string indexHead(const std::string& index);
// A topic file's one-line description (its "description:" line or first heading).
std::string memoryDescription(const std::string& content);

// One edit of automatic memory.
struct autoOp {
  std::string scope, op, text, old, new_;
};
// The "ops" of the first JSON object in a reply; none when there is no object.
std::vector<autoOp> parseAutoOps(const std::string& reply);
// Applies one add or replace to the key's MEMORY.md (written by "auto").
Error applyAutoOp(Agent& agent, const MemoryKey& key, const autoOp& op);
// The request for the exchange, with the scopes' current indexes.
std::string autoMemoryRequest(Agent& agent, const std::string& user, const agent::Thread& thread,
                              const std::string& userText, const std::string& reply);

}  // namespace pelmora::agent
