// Sub-agents: child threads (parent_id = the lead thread) that run their own
// turns in parallel with the lead. The lead model drives them through the
// tools spawn_agent, send_agent, wait_agents and list_agents (SubAgents::agentCall);
// an interrupted lead turn stops them (SubAgents::stopChildren).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/engine.h"

namespace pelmora::agent {

// At most this many children exist per lead thread, idle or working.
inline constexpr size_t kMaxSubAgents = 8;
// A child's reply is clipped to this many runes.
inline constexpr size_t kMaxSubAgentReply = 12000;

// Waits until the thread's latest started turn has ended (returns at once when
// none is registered) or ctx is done (returns ctx's error).
Error waitThread(Agent& agent, const Ctx& ctx, const std::string& threadID);

// The wait of wait_agents for the requested seconds: 600 s when below 1,
// at most 1800 s.
std::chrono::seconds waitTimeout(int64_t requested);

}  // namespace pelmora::agent
