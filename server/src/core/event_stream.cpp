#include "core/event_stream.h"

#include <algorithm>

namespace corvane {

namespace {

std::string stateEvent(const Json& snapshot) { return "data: " + dumpJson(snapshot) + "\n\n"; }

// Writes one frame to every subscriber; a failed socket is closed and removed, the others keep
// their order.
void sendToAll(Registry& registry, std::string_view frame) {
  auto& subscribers = registry.eventSubscribers;
  auto failed = std::remove_if(subscribers.begin(), subscribers.end(),
                               [&](platform::Socket& s) { return !writeAll(s, frame); });
  subscribers.erase(failed, subscribers.end());
}

}  // namespace

void handleEvents(ServerState& state, platform::Socket& socket, HttpRequest&) {
  socket.setReceiveTimeout(std::chrono::milliseconds(0));
  socket.setSendTimeout(subscriberSendLimit);
  if (!writeAll(socket, eventStreamPreamble)) return;
  Lock hold(state.registryLock);
  Registry& registry = state.registry;
  if (registry.stateDocument && !writeAll(socket, stateEvent(buildSnapshot(registry)))) return;
  registry.eventSubscribers.push_back(std::move(socket));
}

void broadcastState(Registry& registry) { sendToAll(registry, stateEvent(buildSnapshot(registry))); }

void sendKeepAlive(Registry& registry) { sendToAll(registry, keepAliveFrame); }

}  // namespace corvane
