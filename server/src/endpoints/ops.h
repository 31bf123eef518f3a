// POST /api/op: the page's operations, carried out here or forwarded to the controller.
#pragma once

#include "http/reply.h"
#include "service/server_state.h"

namespace corvane {

Reply handleOp(ServerState& state, const Json& body) EXCLUDES(state.registryLock);

}  // namespace corvane
