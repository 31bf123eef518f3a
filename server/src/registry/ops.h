// POST /api/op: the page's operations, carried out here or forwarded to the controller.
#pragma once

#include "core/server_state.h"

namespace corvane {

void handleOp(ServerState& state, platform::Socket& socket, std::string_view path,
              const Json& body);

}  // namespace corvane
