// Thread titles, turn modes and the engine's default system text.
//
// A new thread gets a provisional title from its first message at once and,
// when the model can also do plain completions, a model-written title shortly
// after (RunTitle::title). The plan and ask modes are read-only: a note is
// appended to the user's message and only readOnlyTool names stay offered.
#pragma once

#include <string>

#include "agent/engine.h"

namespace pelmora::agent {

// The prompt of the title call; the clipped first message follows it.
extern const char* const kTitlePrompt;

// True for the words of the modes a turn may ask for (Mode).
bool validMode(const std::string& mode);

// The provisional title of a first message: its words joined by single blanks, clipped to 30 runes.
std::string provisionalTitle(const std::string& text);
// A model's title answer cleaned up: white space, then quotes, angle quotes, "#" and "*"
// removed at both ends, clipped to 40 runes.
std::string cleanTitle(const std::string& answer);

// The engine's default system text for a thread, dated today in Asia/Shanghai.
std::string DefaultSystem(const Thread& thread);
// The same for a given moment.
std::string DefaultSystemAt(const Thread& thread, Time now);
// "YYYY-MM-DD Weekday" of a moment in Asia/Shanghai; with fixedZone the +8 hour
// fallback zone is used whether or not the zone database has the zone.
std::string shanghaiDate(Time now, bool fixedZone = false);

}  // namespace pelmora::agent
