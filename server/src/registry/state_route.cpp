#include "registry/state_route.h"

#include "core/event_stream.h"

namespace corvane {

void handleStatePost(ServerState& state, platform::Socket& socket, std::string_view,
                     const Json& body) {
  {
    Lock hold(state.lastStatePostLock);
    state.lastStatePost = std::chrono::steady_clock::now();
  }
  if (const Json* document = member(body, "state")) {
    Lock hold(state.registryLock);
    state.registry.stateDocument = *document;
    ++state.registry.revision;
    broadcastState(state.registry);
    state.stateChanged.notify_all();
  }
  sendResponse(socket, 204, "");
}

void handleStateGet(ServerState& state, platform::Socket& socket, HttpRequest&) {
  Json snapshot;
  {
    Lock hold(state.registryLock);
    snapshot = buildSnapshot(state.registry);
  }
  sendJson(socket, Json{{"ok", true}, {"state", std::move(snapshot)}});
}

}  // namespace corvane
