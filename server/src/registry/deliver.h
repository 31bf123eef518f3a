// POST /api/deliver (queue a run for an agent) and POST /api/agy (prompt an Antigravity chat).
#pragma once

#include "core/server_state.h"

namespace corvane {

void handleDeliver(ServerState& state, platform::Socket& socket, std::string_view path,
                   const Json& body);
void handleAgy(ServerState& state, platform::Socket& socket, std::string_view path,
               const Json& body);

}  // namespace corvane
