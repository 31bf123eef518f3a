// POST /api/wait {"id"}: the idle waiter of an interactive Claude Code session. The request is
// held until the session has runs queued, which it answers with and takes ({"runs":[...]}, as a
// Stop hello would), or until the waiter is over ({"runs":[],"ended":why}): a newer waiter for
// the session, the session working again (a hello that says it is active), the session gone from
// the live list (it ended, or its process did), or waitBound. A session that is not live gets no
// waiter; past maxWaiters sessions with one, 429.
#pragma once

#include <chrono>

#include "http/reply.h"
#include "service/server_state.h"

namespace corvane {

inline constexpr std::chrono::hours waitBound{4};

Reply handleWait(ServerState& state, const Json& body) EXCLUDES(state.registryLock);

// Ends the session's waiter because the session works again. The caller holds registryLock.
void endWaiterOfWorkingSessionLocked(ServerState& state, const std::string& session)
    REQUIRES(state.registryLock);

// Ends the waiters of the other sessions whose hellos named the process `pid` (not 0): a Claude
// Code process goes on in one session at a time (after /clear, the new one), so a waiter of an
// earlier one would wake the wrong chat. The caller holds registryLock.
void endWaitersOfEarlierSessionsLocked(ServerState& state, const std::string& session,
                                       std::uint64_t pid) REQUIRES(state.registryLock);

}  // namespace corvane
