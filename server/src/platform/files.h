// Whole-file writes used across the server (reads are in util/file_read.h). Files the server
// writes for itself are owner-only (mode 0600 on POSIX).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "util/file_read.h"

namespace corvane {

// Creates or truncates the file (owner-only) and writes all bytes; false on any failure.
bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes);

// Writes a temporary file beside `path`, flushed to the disk, and renames it over `path`, so
// readers and a crash see either the old or the new file, never a part of one; on POSIX the
// folder is flushed after the rename. When another program holds the file open so that it cannot
// be replaced (Windows), the rename is retried briefly and the bytes are then written in place.
// The failure's text, or nothing. `access` says which mode the new file gets.
std::optional<std::string> writeFileAtomically(
    const std::filesystem::path& path, std::string_view bytes,
    platform::FileAccess access = platform::FileAccess::ownerOnly);

// Removes the temporary files that writeFileAtomically left beside `path` when its process ended
// in the middle of a write (their writer no longer runs).
void removeLeftoverTemporaries(const std::filesystem::path& path);

}  // namespace corvane
