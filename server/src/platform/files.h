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

// Whether anything is at the path, a link counting by its target; an error counts as nothing.
bool pathExists(const std::filesystem::path& path);
// Whether the path names a regular file, a link counting by its target; an error counts as no.
// Other programs' files are read only when they are regular: a folder cannot be opened as a file
// on every platform, and a pipe or a device could block the reader.
bool isRegularFile(const std::filesystem::path& path);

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
