// POST /api/progress: progress reports passed on to the controller; a report that its session
// ended also takes the session out of the live list.
#pragma once

#include "http/reply.h"
#include "service/server_state.h"

namespace corvane {

Reply handleProgress(ServerState& state, const Json& body) EXCLUDES(state.registryLock);

}  // namespace corvane
