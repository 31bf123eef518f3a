// POST /api/hello: an agent's heartbeat and mailbox.
#pragma once

#include "core/server_state.h"
#include "registry/registry.h"

namespace corvane {

// Whether a hello changed what the page shows of a session (label, model, active, claimed,
// hookControlled, isCli or client); a first hello always does.
bool sessionChanged(const SessionEntry* previous, const SessionEntry& next);

void handleHello(ServerState& state, platform::Socket& socket, std::string_view path,
                 const Json& body);

}  // namespace corvane
