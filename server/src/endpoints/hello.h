// POST /api/hello: an agent's heartbeat and mailbox.
#pragma once

#include "http/reply.h"
#include "registry/registry.h"
#include "service/server_state.h"

namespace corvane {

// Whether a hello changed what the page shows of a session (label, model, active, claimed,
// hookControlled, isCli or client); a first hello always does.
bool sessionChanged(const SessionEntry* previous, const SessionEntry& next);

Reply handleHello(ServerState& state, const Json& body) EXCLUDES(state.registryLock);

}  // namespace corvane
