// POST /api/deliver (queue a run for an agent) and POST /api/agy (prompt an Antigravity chat).
#pragma once

#include "http/reply.h"
#include "service/server_state.h"

namespace corvane {

Reply handleDeliver(ServerState& state, const Json& body) EXCLUDES(state.registryLock);
Reply handleAgy(ServerState& state, const Json& body) EXCLUDES(state.registryLock);

}  // namespace corvane
