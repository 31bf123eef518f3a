// POST /api/state (the controller's document and heartbeat) and GET /api/state.
#pragma once

#include "http/http.h"
#include "service/server_state.h"

namespace corvane {

Reply handleStatePost(ServerState& state, const Json& body) EXCLUDES(state.registryLock);
Reply handleStateGet(ServerState& state, const HttpRequest& request) EXCLUDES(state.registryLock);

}  // namespace corvane
