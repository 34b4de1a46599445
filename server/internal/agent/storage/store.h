// Following a turn's events from a thread of the caller's (Follow), on any
// Store. The in-memory store itself lives in agent/storage/inmemory_store.h.
#pragma once

#include <chrono>
#include <functional>

#include "agent/interfaces.h"
#include "agent/storage/inmemory_store.h"

namespace pelmora::agent {

// Consumes a turn's events on the calling thread: replays those after since,
// then follows new ones until the turn is finished, calling fn(nullptr) once
// per heartbeat period. fn returning an error stops it (with success), and so
// does the end of ctx (the events already logged are delivered first).
// Returns an error only when the store refuses the turn, or when its thread
// is deleted while it is followed.
Error Follow(const Ctx& ctx, Store& store, const std::string& user, const std::string& turnID, int64_t since,
             std::chrono::nanoseconds heartbeat, const std::function<Error(const Event*)>& fn);

}  // namespace pelmora::agent
