#include "service/startup.h"

#include <thread>

#include "platform/files.h"
#include "service/publisher.h"
#include "service/saved_chats_writer.h"

namespace corvane {

namespace {
constexpr int listenBacklog = 128;
constexpr int portPasses = 20;
constexpr int basePortAttempts = 16;
constexpr std::chrono::milliseconds busyPortPause{200};
constexpr std::chrono::seconds housekeepingPeriod{15};
constexpr std::chrono::seconds controllerSilenceLimit{120};
}  // namespace

std::filesystem::path chooseServerDir(const std::optional<std::string>& dir,
                                      const std::optional<std::filesystem::path>& executable) {
  if (dir) return platform::pathFromUtf8(*dir);
  if (executable) {
    std::filesystem::path folder = *executable;
    bool enough = true;
    for (int step = 0; step < 3 && enough; ++step) {
      enough =
          folder.has_relative_path() && folder.has_parent_path() && folder.parent_path() != folder;
      folder = folder.parent_path();
    }
    if (enough) return folder / "server";
  }
  return ".";
}

BindOutcome bindListener(std::uint16_t basePort) {
  BindOutcome outcome;
  for (int pass = 0; pass < portPasses; ++pass) {
    auto port = static_cast<std::uint16_t>(std::min(65535, basePort + pass));
    int attempts = pass == 0 ? basePortAttempts : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      platform::ListenResult result = platform::listenLoopback(port, listenBacklog);
      if (result.socket) {
        outcome.listener = BoundListener{std::move(*result.socket), port};
        return outcome;
      }
      outcome.errorText = result.errorText;
      if (!result.addressInUse) return outcome;
      if (attempt + 1 < attempts) std::this_thread::sleep_for(busyPortPause);
    }
  }
  return outcome;
}

void writeLiveFile(const std::filesystem::path& serverDir, std::uint16_t port,
                   const std::string& token) {
  Json live = Json::object();
  live["pid"] = static_cast<std::uint64_t>(platform::processId());
  live["port"] = static_cast<std::uint64_t>(port);
  live["token"] = token;
  writeWholeFile(serverDir / "live.json", dumpJson(live));
}

bool housekeepingRound(ServerState& state) {
  sendKeepAlive(state);
  // A saved-chats write that failed (a full disk) is tried again without waiting for a change.
  writeSavedChats(state);
  Lock hold(state.lastStatePostLock);
  return state.clock.steadyNow() - state.lastStatePost > controllerSilenceLimit;
}

void housekeepingThread(ServerState& state) {
  for (;;) {
    state.clock.sleepFor(housekeepingPeriod);
    if (housekeepingRound(state)) platform::exitProcess(0);
  }
}

}  // namespace corvane
