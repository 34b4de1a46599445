// Context-window management: token estimates without a tokenizer, blanking
// old tool output, and compaction of a turn's history into a compaction mark
// message holding a summary written by the model.
//
// Everything here works on a History value and plain message lists; the turn
// (StepLoop::fit before every step, StepLoop::compact also as its one retry
// after an over-long prompt) supplies the window, the model call and the item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/records.h"

namespace pelmora::agent {

// Fixed texts of the compaction mark and the summarizer request.
extern const char* const kClearedOutput;         // placeholder of a blanked tool result
extern const char* const kCompactionMarkPrefix;  // opens a compaction mark
extern const char* const kContinueLine;          // closes a compaction mark made mid-turn
extern const char* const kRecentUserHeader;      // heads the quoted user messages
extern const char* const kSummarizerSystem;      // system text of the summarizer call
extern const char* const kSummaryInstruction;    // follows the transcript; "%d" is the word limit

// Estimated tokens of a text: ceil(0.3 x ASCII runes + 0.6 x other runes).
int64_t EstimateTokens(const std::string& text);
// The same, counted piece by piece as a text streams in: pieces that end at
// character boundaries count as the whole text does.
struct TokenTally {
  int64_t ascii = 0, other = 0;
  void Add(std::string_view piece);
  int64_t Tokens() const;
};
// Estimated prompt tokens of messages and tool specs, imageTokens per image.
int64_t estimateInput(const std::vector<Message>& msgs, const std::vector<ToolSpec>& specs, int64_t imageTokens);

// The model history of one turn as context fitting sees it: the system text,
// the stored history from its last compaction mark on, the turn's own messages and
// what the last measured model call saw.
struct History {
  std::string sys;
  std::vector<Message> prior;  // stored history; replaced (never changed in place) when cleared
  std::vector<Message> msgs;   // this turn's messages
  int64_t last_input = 0;      // prompt tokens the last measured call reported; 0: none to use
  int last_sent = 0;           // how many of msgs that call was sent
  bool cleared = false;        // old output was blanked in this turn
  int64_t post_compact = 0;    // first measured prompt after a compaction; -1: not measured yet
  int compactions = 0;         // compactions in this turn

  // The request: the system message (when there is a system text), prior, msgs.
  std::vector<Message> messages() const;
};

// Estimated size of the next request.
int64_t promptTokens(const History& h, const std::vector<ToolSpec>& specs, int64_t imageTokens);
// Blanks old tool output and hosted-tool records; true if anything changed.
// Changes the turn's own messages in place and replaces prior by a changed copy.
bool clearOld(History& h);
// Before a step: blanks old output once the request reaches 60% of window;
// true when it is still at 80% or more and a compaction is due.
bool needsCompaction(History& h, int64_t window, int64_t imageTokens, const std::vector<ToolSpec>& specs);
// The summarizer request for the transcript of prior + msgs within budget tokens.
std::vector<Message> summarizerRequest(const History& h, int64_t budget, int64_t window);
// Replaces the history by the compaction mark holding summary.
void applyCompactionMark(History& h, const std::string& summary, int64_t window);

// The transcript handed to the summarizer: newest entries first within budget tokens.
std::string renderTranscript(const std::vector<Message>& msgs, int64_t budget);
// The user's recent messages quoted verbatim, within budget tokens (the newest always).
std::string recentUserText(const std::vector<Message>& msgs, int64_t budget);
// Word limit of a summary: window / 25 within [200, 2500].
int64_t summaryWords(int64_t window);
// Token budget of the quoted user messages: min(window / 10, 8000).
int64_t userBudget(int64_t window);
// The part of a stored history from its last compaction mark on (all of it without one).
std::vector<Message> fromCompactionMark(const std::vector<Message>& msgs);

}  // namespace pelmora::agent
