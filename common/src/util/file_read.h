// Reading a whole file, as every program reads its small files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// The file's bytes, or nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// The same for a file that must not be larger than `limit` bytes: nothing for a larger one, of
// which no more than the limit is read (a device that never ends, a file grown huge).
std::optional<std::string> readFileUpTo(const std::filesystem::path& path, std::size_t limit);

}  // namespace corvane
