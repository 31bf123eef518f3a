// POST /api/state (the controller's document and heartbeat) and GET /api/state.
#pragma once

#include "core/http.h"
#include "core/server_state.h"

namespace corvane {

void handleStatePost(ServerState& state, platform::Socket& socket, std::string_view path,
                     const Json& body);
void handleStateGet(ServerState& state, platform::Socket& socket, HttpRequest& request);

}  // namespace corvane
