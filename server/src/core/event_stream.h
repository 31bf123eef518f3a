// GET /api/events: server-sent events carrying the whole state snapshot.
#pragma once

#include <chrono>
#include <string_view>

#include "core/http.h"
#include "core/server_state.h"

namespace corvane {

inline constexpr std::string_view eventStreamPreamble =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-store\r\n"
    "connection: keep-alive\r\n\r\nretry: 1500\n\n";
inline constexpr std::string_view keepAliveFrame = ": ping\n\n";
// A subscriber that cannot take an event within this long is dropped; it reconnects and gets the
// current state, so a stalled reader never holds registryLock for long.
inline constexpr std::chrono::milliseconds subscriberSendLimit{2000};

// Takes the connection over: the socket becomes a subscriber or is closed.
void handleEvents(ServerState& state, platform::Socket socket, const HttpRequest& request);

// Builds the snapshot once and sends it to every subscriber, dropping those whose write fails.
// The caller holds registryLock and a state document is present.
void broadcastState(Registry& registry);

// Sends the keep-alive frame to every subscriber; the caller holds registryLock.
void sendKeepAlive(Registry& registry);

}  // namespace corvane
