// POST /api/progress: progress reports passed on to the controller.
#pragma once

#include "core/server_state.h"

namespace corvane {

void handleProgress(ServerState& state, platform::Socket& socket, std::string_view path,
                    const Json& body);

}  // namespace corvane
