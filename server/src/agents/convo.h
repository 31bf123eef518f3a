// The conversation view of the snapshot and the transcript watcher.
#pragma once

#include <cstdint>

#include "core/json.h"
#include "registry/registry.h"

namespace corvane {
struct ServerState;
}

namespace corvane {

// Completes the snapshot's "convo" with the open chat's messages; the caller holds registryLock.
void fillConvo(Json& snapshot, Registry& registry, std::uint64_t now);

// Every 3 seconds: expires sessions and re-sends the snapshot when the session count or the open
// chat's transcript changed. Never returns.
[[noreturn]] void transcriptWatcher(ServerState& state);

}  // namespace corvane
