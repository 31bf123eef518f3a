// Publishing the registry's changes to the event-stream subscribers. A handler changes the
// registry under registryLock and notes the change; the publisher thread takes out what the
// snapshot needs, renders and serialises it with the lock released, and hands the frame to the
// broadcaster. Changes noted while a snapshot is being rendered are shown together by the next
// one; nothing is rendered while there is no subscriber. Each frame renders only what changed
// since the previous one; subscribers of changes get that change as an event of its own.
#pragma once

#include "http/broadcaster.h"
#include "http/reply.h"
#include "service/server_state.h"
#include "service/snapshot_parts.h"

namespace corvane {

// Counts a change that subscribers are to see and wakes the publisher; gives the change's
// sequence number. The caller holds registryLock.
std::uint64_t noteChange(ServerState& state) REQUIRES(state.registryLock);

// Waits, at most the send limit, until the publisher has taken the change `sequence` (or a later
// one) for a frame, so that the caller's next change gets a frame of its own and a subscriber
// that keeps up sees every state document, operation and delivery. It does not wait while the
// publisher waits for a subscriber with room, nor without subscribers; 0 (no change) returns at
// once.
void awaitPublisher(ServerState& state, std::uint64_t sequence) EXCLUDES(state.registryLock);

// The state event of a snapshot's text: "data: " + compact JSON + "\n\n".
Frame stateFrame(std::string_view snapshot);

// The snapshot event of a subscriber of changes, showing change `change`:
// "event: snapshot\ndata: {"seq":N,"state":SNAPSHOT}\n\n".
Frame snapshotFrame(std::uint64_t change, std::string_view snapshot);
// "event: change\ndata: {"seq":N,...}\n\n"
Frame changeFrame(std::uint64_t change, const SnapshotChange& what);

// Queues the keep-alive frame for every subscriber.
void sendKeepAlive(ServerState& state);

// The snapshot of the registry as it is now, rendered without registryLock, as JSON text.
std::string currentSnapshot(ServerState& state) EXCLUDES(state.registryLock);

// {"ok":true,"state":<the current snapshot>}
Reply snapshotReply(ServerState& state) EXCLUDES(state.registryLock);

// Thread body of the publisher. Never returns.
[[noreturn]] void publishChanges(ServerState& state) EXCLUDES(state.registryLock);

// Every 3 seconds: notes a change when the open chat's transcript is not the one (or not of the
// size) the last snapshot read. (Sessions leave the live list by service/session_liveness.h.)
// Never returns.
[[noreturn]] void watchTranscripts(ServerState& state) EXCLUDES(state.registryLock);

}  // namespace corvane
