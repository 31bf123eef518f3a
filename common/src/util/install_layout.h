// Where the programs of one install find each other: the executables sit in R/app/bin, the
// server keeps its files in R/server, and the running server announces its port and token in
// R/server/live.json for the connector, the shell and the controller.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane {

inline constexpr std::string_view liveFileName = "live.json";
// live.json holds a port, a pid and a token: a file larger than this is not the server's.
inline constexpr std::size_t liveFileLimit = 64 * 1024;

// The folder "server" three parent steps above the executable; none when a step has no parent
// (the executable sits at or just below the root, or is a short relative path).
std::optional<std::filesystem::path> serverFolderBeside(const std::filesystem::path& executable);

}  // namespace corvane
