// Whole-file reads and writes used across the server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The file's bytes, or nothing when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

// Creates or truncates the file and writes all bytes; false on any failure.
bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes);

// Writes a temporary file in the same folder and renames it over `path`, so readers see either
// the old or the new file, never a part of one; false on any failure.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace corvane
