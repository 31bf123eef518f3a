// Reading a whole file, as every program reads its small files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// The file's bytes, or nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace corvane
