// POST /api/progress: progress reports passed on to the controller.
#pragma once

#include "http/reply.h"
#include "service/server_state.h"

namespace corvane {

Reply handleProgress(ServerState& state, const Json& body);

}  // namespace corvane
