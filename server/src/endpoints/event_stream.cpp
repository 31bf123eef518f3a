#include "endpoints/event_stream.h"

#include "service/publisher.h"
#include "service/snapshot.h"

namespace corvane {

namespace {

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

class SocketSink : public FrameSink {
 public:
  explicit SocketSink(platform::Socket socket) : socket_(std::move(socket)) {}
  bool write(std::string_view frame) override { return writeWithinLimit(socket_, frame); }
  bool peerClosed() override { return platform::peerHasClosed(socket_); }

 private:
  platform::Socket socket_;
};

}  // namespace

std::unique_ptr<FrameSink> socketSink(platform::Socket socket) {
  return std::make_unique<SocketSink>(std::move(socket));
}

void handleEvents(ServerState& state, platform::Socket socket, const HttpRequest& request) {
  if (!state.broadcaster.expect()) {
    writeReply(socket, textReply(503, std::string(tooManyStreamsText)));
    return;
  }
  socket.setReceiveTimeout(std::chrono::milliseconds(0));
  if (!writeWithinLimit(socket, eventStreamPreamble)) {
    state.broadcaster.withdraw();
    return;
  }
  if (queryParam(request.query, changesParameter) == "1") {
    // Its snapshot comes from the publisher, in the order of the changes that follow it.
    state.broadcaster.subscribeChanges(socketSink(std::move(socket)));
    Lock hold(state.registryLock);
    state.registry.snapshotWanted = true;
    state.registryChanged.notify_all();
    return;
  }
  // Read under the lock, so the publisher renders every change made from here on (the stream is
  // announced already).
  std::optional<SnapshotSource> source;
  std::uint64_t since = 0;
  {
    Lock hold(state.registryLock);
    since = state.registry.changes;
    if (state.registry.stateDocument) source = takeSnapshotSource(state.registry, nowMillis());
  }
  Frame first;
  try {
    if (source) first = stateFrame(renderSnapshot(*source, state.transcripts));
  } catch (...) {
    state.broadcaster.withdraw();
    throw;
  }
  state.broadcaster.subscribe(socketSink(std::move(socket)), since, std::move(first));
}

}  // namespace corvane
