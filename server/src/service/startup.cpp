#include "service/startup.h"

#include <thread>

#include "platform/files.h"
#include "service/publisher.h"
#include "service/saved_chats_writer.h"
#include "service/upload_store.h"
#include "util/install_layout.h"
#include "util/lock.h"

namespace corvane {

namespace {
constexpr int listenBacklog = 128;
constexpr int portPasses = 20;
constexpr int basePortAttempts = 16;
constexpr std::chrono::milliseconds busyPortPause{200};
constexpr std::chrono::seconds housekeepingPeriod{15};
constexpr std::chrono::seconds controllerSilenceLimit{120};

// What this process wrote as its live.json, so that its end removes that file and no other.
struct OwnLiveFile {
  Mutex lock;
  std::filesystem::path path GUARDED_BY(lock);
  std::string bytes GUARDED_BY(lock);
};
OwnLiveFile& ownLiveFile() {
  static OwnLiveFile file;
  return file;
}

void removeOwnLiveFile() {
  OwnLiveFile& own = ownLiveFile();
  Lock hold(own.lock);
  if (own.path.empty()) return;
  // A newer server has rewritten the file when its bytes differ (another port or token).
  std::optional<std::string> now = readFileUpTo(own.path, liveFileLimit);
  if (now && *now == own.bytes) {
    std::error_code ignored;
    std::filesystem::remove(own.path, ignored);
  }
  own.path.clear();
}
}  // namespace

std::filesystem::path chooseServerDir(const std::optional<std::string>& dir,
                                      const std::optional<std::filesystem::path>& executable) {
  if (dir) return platform::pathFromUtf8(*dir);
  std::optional<std::filesystem::path> folder =
      executable ? serverFolderBeside(*executable) : std::nullopt;
  return folder.value_or(".");
}

BindOutcome bindListener(std::uint16_t basePort) {
  BindOutcome outcome;
  for (int pass = 0; pass < portPasses; ++pass) {
    // From base 65530, pass 5 reaches 65535 and the later passes try that port again.
    auto port = static_cast<std::uint16_t>(std::min(65535, basePort + pass));
    int attempts = pass == 0 ? basePortAttempts : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      platform::ListenResult result = platform::listenLoopback(port, listenBacklog);
      if (result.socket) {
        outcome.listener = BoundListener{std::move(*result.socket), port};
        return outcome;
      }
      outcome.errorText = result.errorText;
      // Waiting helps only against a port in use; another error ends the search at once.
      if (!result.addressInUse) return outcome;
      // No pause follows the last attempt, so a busy base port costs 15 pauses, 3 s in all.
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
  OwnLiveFile& own = ownLiveFile();
  Lock hold(own.lock);
  own.path = serverDir / liveFileName;
  own.bytes = dumpJson(live);
  removeLeftoverTemporaries(own.path);
  // Whole or not at all: a connector or shell reading it meanwhile never sees half a token.
  writeFileAtomically(own.path, own.bytes);
}

void endServer(int status) {
  removeOwnLiveFile();
  platform::exitProcess(status);
}

void removeLiveFileOnTermination() {
  // Without it (no thread for the handler) a signal leaves the file, as a crash does: clients
  // still find out through the proof that nobody holds the port.
  platform::onTerminationRequest(removeOwnLiveFile);
}

bool housekeepingRound(ServerState& state) {
  sendKeepAlive(state);
  // A saved-chats write that failed (a full disk) is tried again without waiting for a change.
  writeSavedChats(state);
  pruneUploadsWhenDue(0);
  Lock hold(state.lastStatePostLock);
  return state.clock.steadyNow() - state.lastStatePost > controllerSilenceLimit;
}

void housekeepingThread(ServerState& state) {
  for (;;) {
    state.clock.sleepFor(housekeepingPeriod);
    if (housekeepingRound(state)) endServer(0);
  }
}

}  // namespace corvane
