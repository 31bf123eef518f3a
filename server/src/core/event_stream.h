// GET /api/events: server-sent events carrying the whole state snapshot.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/broadcaster.h"
#include "core/http.h"
#include "core/server_state.h"

namespace corvane {

inline constexpr std::string_view eventStreamPreamble =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-store\r\n"
    "connection: keep-alive\r\n\r\nretry: 1500\n\n";
inline constexpr std::string_view keepAliveFrame = ": ping\n\n";
// A subscriber that cannot take a frame within this long is dropped; it reconnects and gets the
// current state.
inline constexpr std::chrono::milliseconds subscriberSendLimit{2000};

// A subscriber's socket: each frame is written whole within the send limit.
std::unique_ptr<FrameSink> socketSink(platform::Socket socket);

// Takes the connection over: the socket becomes a subscriber or is closed.
void handleEvents(ServerState& state, platform::Socket socket, const HttpRequest& request)
    EXCLUDES(state.registryLock);

// Queues the keep-alive frame for every subscriber.
void sendKeepAlive(ServerState& state);

}  // namespace corvane
