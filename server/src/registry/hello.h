// POST /api/hello: an agent's heartbeat and mailbox.
#pragma once

#include "core/server_state.h"

namespace corvane {

void handleHello(ServerState& state, platform::Socket& socket, std::string_view path,
                 const Json& body);

}  // namespace corvane
