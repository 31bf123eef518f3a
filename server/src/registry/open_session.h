// The "open-session" operation: open a chat in the desktop app it belongs to.
#pragma once

#include "core/server_state.h"

namespace corvane {

// Answers the page itself (200 with {"launched","ok"} and maybe "skipped").
void openSession(ServerState& state, platform::Socket& socket, const Json& operation);

}  // namespace corvane
