// POST /api/upload: the raw body stored as a file in the temporary folder.
#pragma once

#include "core/http.h"
#include "core/server_state.h"

namespace corvane {

void handleUpload(ServerState& state, platform::Socket& socket, HttpRequest& request);

}  // namespace corvane
