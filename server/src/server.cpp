// corvane_server: the loopback coordination server. Reads its launch configuration from standard
// input, binds 127.0.0.1, announces itself in live.json and serves each connection on a thread.
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include "endpoints/routes.h"
#include "http/connection_slots.h"
#include "registry/saved_chats.h"
#include "service/launch_config.h"
#include "service/publisher.h"
#include "service/startup.h"

using namespace corvane;

namespace {

Json errorLine(std::string_view message) {
  Json line = Json::object();
  line["message"] = message;
  line["type"] = "error";
  return line;
}

// Starts the connection's thread. When the system refuses one (a thread or memory limit below
// the slot capacity), the longest-waiting reader is shut to free its thread, and the start is
// tried again a few times; false when it still fails.
bool startConnectionThread(const std::shared_ptr<ServerState>& state, ConnectionSlots& slots,
                           ConnectionSlots::Id slot, std::shared_ptr<platform::Socket> socket) {
  constexpr int attempts = 20;
  constexpr std::chrono::milliseconds retryPause{5};
  // The slot is given back once the socket is closed or handed on to the event stream.
  auto work = [state, &slots, slot, socket] {
    handleConnection(*state, std::move(*socket), [&] { slots.finishedReading(slot); });
    slots.release(slot);
  };
  if (platform::startThread(work)) return true;
  if (!slots.freeOneReader(readerPatience)) return false;
  // The freed thread has given its slot back and is still ending.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (platform::startThread(work)) return true;
    std::this_thread::sleep_for(retryPause);
  }
  return false;
}

[[noreturn]] void acceptForever(const std::shared_ptr<ServerState>& state,
                                platform::Socket& listener) {
  static ConnectionSlots slots(connectionCapacity, readerPatience);  // used by detached threads
  for (;;) {
    std::optional<platform::Socket> connection = platform::accept(listener);
    if (!connection) {
      // Ignored; the pause keeps a lasting failure (no descriptors left) from spinning a core.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    ConnectionSlots::Id slot = slots.admit(connection->handle());
    auto socket = std::make_shared<platform::Socket>(std::move(*connection));
    if (!startConnectionThread(state, slots, slot, socket)) {
      // No thread for this one: it is closed unanswered, and the server goes on.
      socket->close();
      slots.release(slot);
    }
  }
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
    state->lastStatePost = std::chrono::steady_clock::now();
  }

  BindOutcome bound = bindListener(config.port);
  if (!bound.listener) {
    emitLine(errorLine(bound.errorText));
    return 1;
  }
  state->port = bound.listener->port;
  writeLiveFile(state->serverDir, state->port, state->token);
  Json listening = Json::object();
  listening["port"] = state->port;
  listening["type"] = "listening";
  emitLine(listening);

  std::thread([state] { publishChanges(*state); }).detach();
  std::thread([state] { watchTranscripts(*state); }).detach();
  std::thread([state] { housekeepingThread(*state); }).detach();

  acceptForever(state, bound.listener->socket);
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
