// The live list follows the agents' processes: a session whose hello named a process leaves the
// list within a second of that process's end. The system is asked on a thread of its own, so
// that neither requests nor snapshots pay for it, however many sessions are live.
#pragma once

#include <chrono>

#include "service/server_state.h"

namespace corvane {

// How often the named processes are looked at (and sessions expired by time).
inline constexpr std::chrono::milliseconds livenessPeriod{500};

// One look: expires sessions by time, removes the sessions whose named process has ended and
// notes a change when any left; gives how many left.
std::size_t checkSessionProcesses(ServerState& state) EXCLUDES(state.registryLock);

// Thread body: checkSessionProcesses every livenessPeriod. Never returns.
[[noreturn]] void watchSessionProcesses(ServerState& state) EXCLUDES(state.registryLock);

}  // namespace corvane
