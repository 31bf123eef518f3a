// Start-up steps of the server: the server directory, the listener, the discovery file and the
// housekeeping thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "service/launch_config.h"
#include "service/server_state.h"

namespace corvane {

// The configured "dir", else the folder "server" three steps above the executable, else ".".
std::filesystem::path chooseServerDir(const std::optional<std::string>& dir,
                                      const std::optional<std::filesystem::path>& executable);

struct BoundListener {
  platform::Socket socket;
  std::uint16_t port = 0;
};

// Tries base, base+1, ... base+19 (saturated at 65535); the base port gets 16 attempts 200 ms
// apart, every later port one. On failure, the text of the last attempt's error.
struct BindOutcome {
  std::optional<BoundListener> listener;
  std::string errorText;
};
BindOutcome bindListener(std::uint16_t basePort);

// {"pid","port","token"}, written atomically (a reader sees the old file or the new one) and
// readable by the owner only (it holds the token); failures are ignored. The file lives as long as
// the server: endServer removes it.
void writeLiveFile(const std::filesystem::path& serverDir, std::uint16_t port,
                   const std::string& token);

// Ends the server: removes the live.json it wrote when the file still holds what it wrote (a
// newer server's file stays), then ends the process with `status`. Every planned end goes
// through here: quit, controller silence, a closed output, a termination signal.
[[noreturn]] void endServer(int status);

// Makes termination requests (signals; a console's Ctrl+C or close on Windows) remove live.json
// before the process ends. Called before the first thread is started.
void removeLiveFileOnTermination();

// One round of housekeeping: keep-alive to the event streams, another try of a saved-chats write
// that failed, a prune of old uploads when one is due; true when the controller has not posted
// its state for more than 120 s, by the state's clock.
bool housekeepingRound(ServerState& state);
// A round every 15 s on the state's clock, then the end of the server once a round says so.
[[noreturn]] void housekeepingThread(ServerState& state);

}  // namespace corvane
