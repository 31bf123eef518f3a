// The asks of waiting agents and their answers from the page.
//
// POST /api/ask (the connector, with the token): the session's pending ask, {"id": SESSION_ID,
// "kind","tool","summary","input","suggestions"}. The request is held open, on a thread of its
// own and outside the connection slots, until the ask is decided, withdrawn (the session's next
// report, a newer ask, the session's end), its hook goes away or askHoldLimit passes; the answer
// is then decisionText's. 400 for a body that is no ask, 404 "no session" for a session that is
// not live, 503 when maxPendingAsks are held. The hook keeps its sending side open while it
// waits: the end of its stream tells that it has gone (ended by Claude Code), and closes the ask.
//
// POST /api/answer (the page, with the token): {"id","ask","decision","message"?,"answers"?}
// → {"ok":true} once the waiting hook has the decision; 409 "already answered" when the ask was
// decided or withdrawn meanwhile, or its hook went away; 404 "no ask" for an ask never made.
#pragma once

#include <chrono>

#include "http/http.h"
#include "http/reply.h"
#include "service/server_state.h"

namespace corvane {

// Under the connector's own bound (the installed hook's timeout of 600 s).
inline constexpr std::chrono::seconds askHoldLimit{590};

void handleAsk(ServerState& state, platform::Socket socket, const HttpRequest& request)
    EXCLUDES(state.registryLock);

Reply handleAnswer(ServerState& state, const Json& body) EXCLUDES(state.registryLock);

// A report of the session that shows its agent went on (any status but "needs-input") withdraws
// its pending ask: it was answered in the terminal.
void withdrawAskOnReport(ServerState& state, const std::string& session, std::string_view status)
    EXCLUDES(state.registryLock);

}  // namespace corvane
