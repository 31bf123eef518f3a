// GET /api/events: server-sent events carrying the whole state snapshot, or with changes=1 a
// snapshot and then the changes to it (named "snapshot" and "change" events). At most
// eventStreamLimit streams are open at once; beyond, 503.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "http/broadcaster.h"
#include "http/http.h"
#include "service/server_state.h"

namespace corvane {

inline constexpr std::string_view eventStreamPreamble =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-store\r\n"
    "connection: keep-alive\r\n\r\nretry: 1500\n\n";

inline constexpr std::string_view changesParameter = "changes";
inline constexpr std::string_view tooManyStreamsText =
    "too many event streams: close another page or tool that follows this server";

// A subscriber's socket: each frame is written whole within the send limit.
std::unique_ptr<FrameSink> socketSink(platform::Socket socket);

// Takes the connection over: the socket becomes a subscriber or is closed.
void handleEvents(ServerState& state, platform::Socket socket, const HttpRequest& request)
    EXCLUDES(state.registryLock);

}  // namespace corvane
