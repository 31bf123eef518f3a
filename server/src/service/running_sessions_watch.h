// The thread that looks at the agents' records of their running sessions (agents/agent.h,
// runningSessions) every 2 seconds, off the request path, and applies each look to the live
// sessions (service/running_sessions.h), noting a change for the page when the list changed.
#pragma once

#include "service/server_state.h"

namespace corvane {

[[noreturn]] void watchRunningSessions(ServerState& state);

}  // namespace corvane
