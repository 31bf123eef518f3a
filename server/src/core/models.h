// GET /api/models: the model list from the cache or the model script.
#pragma once

#include "core/http.h"
#include "core/server_state.h"

namespace corvane {

void handleModels(ServerState& state, platform::Socket& socket, HttpRequest& request);

}  // namespace corvane
