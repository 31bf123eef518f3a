// corvane_server: the loopback coordination server. Reads its launch configuration from standard
// input, binds 127.0.0.1, announces itself in live.json and serves each connection on a thread.
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "endpoints/routes.h"
#include "http/acceptors.h"
#include "http/connection_slots.h"
#include "registry/saved_chats.h"
#include "service/chat_text_index.h"
#include "service/launch_config.h"
#include "service/publisher.h"
#include "service/running_sessions_watch.h"
#include "service/session_liveness.h"
#include "service/startup.h"
#include "util/threads.h"

using namespace corvane;

namespace {

Json errorLine(std::string_view message) {
  Json line = Json::object();
  line["message"] = message;
  line["type"] = "error";
  return line;
}

int run() {
  platform::initialize();
  std::optional<std::string> input = platform::readStandardInput();
  LaunchConfig config = parseLaunchConfig(input.value_or(""));
  if (!config.token) {
    emitLine(errorLine("no token"));
    return 1;
  }

  // Shared by every thread until the process exits; never torn down.
  auto state = std::make_shared<ServerState>();
  state->token = *config.token;
  state->serverDir = chooseServerDir(config.dir, platform::executablePath());
  {
    Lock hold(state->registryLock);
    state->registry.savedChats =
        std::make_shared<const SavedChatTable>(loadSavedChats(state->serverDir));
  }
  state->version = config.version;
  state->host = config.host;
  {
    Lock hold(state->lastStatePostLock);
    state->lastStatePost = state->clock.steadyNow();
  }

  BindOutcome bound = bindListener(config.port);
  if (!bound.listener) {
    emitLine(errorLine(bound.errorText));
    return 1;
  }
  state->port = bound.listener->port;
  removeLiveFileOnTermination();
  writeLiveFile(state->serverDir, state->port, state->token);
  Json listening = Json::object();
  listening["port"] = state->port;
  listening["type"] = "listening";
  emitLine(listening);

  if (!startDetachedThread([state] { publishChanges(*state); }) ||
      !startDetachedThread([state] { watchTranscripts(*state); }) ||
      !startDetachedThread([state] { watchRunningSessions(*state); }) ||
      !startDetachedThread([state] { watchSessionProcesses(*state); }) ||
      !startDetachedThread([state] { indexChatTexts(*state); }) ||
      !startDetachedThread([state] { housekeepingThread(*state); })) {
    throw std::runtime_error("a thread cannot be started");
  }

  // Used by the connection threads, which nobody joins.
  static ConnectionSlots slots(connectionCapacity, readerPatience);
  acceptForever(bound.listener->socket, slots,
                [state](platform::Socket socket, std::string_view received,
                        const std::function<void()>& read) {
                  handleConnection(*state, std::move(socket), received, read);
                });
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& failure) {
    // Only internal failures that cannot be handled get here (no memory at start-up).
    std::fprintf(stderr, "corvane_server: %s\n", failure.what());
    return 2;
  }
}
