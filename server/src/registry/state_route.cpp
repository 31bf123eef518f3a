/*
 * Takes the controller's posts and answers reads with a snapshot of the registry.
 */
#include "registry/state_route.h"

#include "core/event_stream.h"

namespace corvane {

Reply handleStatePost(ServerState& state, const Json& body) {
  {
    Lock hold(state.lastStatePostLock);
    // Stamped for every post, with or without "state", in a scope of its own so that this lock is
    // released before registryLock is taken.
    state.lastStatePost = std::chrono::steady_clock::now();
  }
  if (const Json* document = member(body, "state")) {
    Lock hold(state.registryLock);
    state.registry.stateDocument = *document;
    ++state.registry.revision;
    broadcastState(state.registry);
    state.stateChanged.notify_all();
  }
  return textReply(204);
}

Reply handleStateGet(ServerState& state, const HttpRequest&) {
  Json snapshot;
  {
    Lock hold(state.registryLock);
    snapshot = buildSnapshot(state.registry);
  }
  return jsonReply(Json{{"ok", true}, {"state", std::move(snapshot)}});
}

}  // namespace corvane
