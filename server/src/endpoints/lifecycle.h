// GET /api/health, which anyone on this machine may ask, and POST /api/quit, which ends the
// server shortly after its answer.
#pragma once

#include "http/http.h"
#include "service/server_state.h"

namespace corvane {

Reply handleHealth(ServerState& state, const HttpRequest& request);
Reply handleQuit(ServerState& state, const HttpRequest& request);

}  // namespace corvane
