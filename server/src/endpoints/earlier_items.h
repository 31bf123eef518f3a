// The "earlier-items" operation: the page of a chat's conversation that comes before what the
// page shows, {"op":"earlier-items","session":ID,"shown":N} with N the number of the chat's newest
// items the page holds from its transcript. Answers 200 with {"earlier","earlierMore","items",
// "ok":true,"session"} (items oldest first, at most a page of them; none when the chat has no
// transcript), or 400 without a session.
#pragma once

#include "http/reply.h"
#include "service/server_state.h"

namespace corvane {

Reply earlierItems(ServerState& state, const Json& operation) EXCLUDES(state.registryLock);

}  // namespace corvane
