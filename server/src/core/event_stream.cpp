#include "core/event_stream.h"

#include <algorithm>

namespace corvane {

namespace {

std::string stateEvent(const Json& snapshot) {
  return "data: " + dumpJson(snapshot) + "\n\n";
}

// Sends a whole frame within the subscriber send limit. The socket's send timeout is narrowed
// before each call, because a call that moves a few bytes would otherwise restart the clock.
bool writeWithinLimit(platform::Socket& socket, std::string_view bytes) {
  auto deadline = std::chrono::steady_clock::now() + subscriberSendLimit;
  while (!bytes.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    socket.setSendTimeout(left);
    auto sent = socket.send(bytes);
    if (!sent || *sent == 0) return false;
    bytes.remove_prefix(*sent);
  }
  return true;
}

// Writes one frame to every subscriber; a failed socket is closed and removed, the others keep
// their order.
void sendToAll(Registry& registry, std::string_view frame) {
  auto& subscribers = registry.eventSubscribers;
  auto failed = std::remove_if(subscribers.begin(), subscribers.end(),
                               [&](platform::Socket& s) { return !writeWithinLimit(s, frame); });
  subscribers.erase(failed, subscribers.end());
}

}  // namespace

void handleEvents(ServerState& state, platform::Socket socket, const HttpRequest&) {
  socket.setReceiveTimeout(std::chrono::milliseconds(0));
  if (!writeWithinLimit(socket, eventStreamPreamble)) return;
  Lock hold(state.registryLock);
  Registry& registry = state.registry;
  if (registry.stateDocument && !writeWithinLimit(socket, stateEvent(buildSnapshot(registry)))) {
    return;
  }
  registry.eventSubscribers.push_back(std::move(socket));
}

void broadcastState(Registry& registry) {
  sendToAll(registry, stateEvent(buildSnapshot(registry)));
}

void sendKeepAlive(Registry& registry) {
  sendToAll(registry, keepAliveFrame);
}

}  // namespace corvane
