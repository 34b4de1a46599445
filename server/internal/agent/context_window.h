// Context-window management: token estimates without a tokenizer, blanking
// old tool output, and compaction of a turn's history into a checkpoint
// message holding a summary written by the model.
//
// Run::fit (before every step) and Run::compact (also the step loop's one
// retry after an over-long prompt) are declared in engine.h; the helpers
// below work on one running turn's state and on plain message lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/engine.h"

namespace pelmora::agent {

// Fixed texts of the checkpoint and the summarizer request.
extern const char* const kClearedOutput;      // placeholder of a blanked tool result
extern const char* const kCheckpointPrefix;   // opens a checkpoint message
extern const char* const kContinueLine;       // closes a checkpoint made mid-turn
extern const char* const kRecentUserHeader;   // heads the quoted user messages
extern const char* const kSummarizerSystem;   // system text of the summarizer call
extern const char* const kSummaryInstruction; // follows the transcript; "%d" is the word limit

// Estimated tokens of a text: ceil(0.3 x ASCII runes + 0.6 x other runes).
int64_t EstimateTokens(const std::string& text);
// Estimated prompt tokens of messages and tool specs, imageTokens per image.
int64_t estimateInput(const std::vector<Message>& msgs, const std::vector<ToolSpec>& specs, int64_t imageTokens);

// The context window of the current pricing (read afresh).
int64_t window(Run& r);
// Estimated size of the turn's next request.
int64_t promptTokens(Run& r, const std::vector<ToolSpec>& specs);
// Blanks old tool output and hosted-tool records; true if anything changed.
// Changes the turn's own messages in place and replaces prior by a changed copy.
bool clearOld(Run& r);
// One model call that writes the handoff summary of prior + msgs.
base::Result<std::string> summarize(Run& r, const Ctx& ctx, int64_t budget);

// The transcript handed to the summarizer: newest entries first within budget tokens.
std::string renderTranscript(const std::vector<Message>& msgs, int64_t budget);
// The user's recent messages quoted verbatim, within budget tokens (the newest always).
std::string recentUserText(const std::vector<Message>& msgs, int64_t budget);
// Word limit of a summary: window / 25 within [200, 2500].
int64_t summaryWords(int64_t window);
// Token budget of the quoted user messages: min(window / 10, 8000).
int64_t userBudget(int64_t window);
// The part of a stored history from its last checkpoint message on (all of it without one).
std::vector<Message> fromCheckpoint(const std::vector<Message>& msgs);

}  // namespace pelmora::agent
