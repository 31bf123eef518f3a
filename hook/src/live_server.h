// Where the connector finds the running server: the live.json of the server folder three steps
// above its own executable (R/app/bin → R/server), or the file that CORVANE_LIVE_FILE names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::hook {

struct LiveServer {
  std::uint16_t port = 0;
  std::string token;
};

// {"pid","port","token"} as the server writes it; nothing unless port and token are usable.
std::optional<LiveServer> parseLiveFile(std::string_view text);

// The live.json to read: the override when set and not empty, else the one beside the install.
std::optional<std::filesystem::path> liveFilePath(
    const std::optional<std::string>& override,
    const std::optional<std::filesystem::path>& executable);

// The server that the live.json at `path` names; nothing when it cannot be read, is larger than
// liveFileLimit (read no further) or is not usable.
std::optional<LiveServer> readLiveFile(const std::filesystem::path& path);

}  // namespace corvane::hook
