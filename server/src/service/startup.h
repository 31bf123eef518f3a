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

// {"pid","port","token"}, written whole and readable by the owner only (it holds the token);
// failures are ignored.
void writeLiveFile(const std::filesystem::path& serverDir, std::uint16_t port,
                   const std::string& token);

// One round of housekeeping: keep-alive to the event streams, another try of a saved-chats write
// that failed; true when the controller has not posted its state for more than 120 s, by the
// state's clock.
bool housekeepingRound(ServerState& state);
// A round every 15 s on the state's clock, then the end of the process once a round says so.
[[noreturn]] void housekeepingThread(ServerState& state);

}  // namespace corvane
