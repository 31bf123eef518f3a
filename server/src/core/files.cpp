/*
 * Handles whole files as raw bytes. The atomic write fills a temporary file through the plain
 * write, then renames it, and removes it if either step fails.
 */
#include "core/files.h"

#include <atomic>
#include <fstream>

#include "platform/platform.h"

namespace corvane {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  // A short last read sets the stream's fail state, so gcount() decides whether bytes remain:
  // 70000 bytes arrive as 65536, then 4464, and the next read of 0 ends the loop.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) return std::nullopt;
  return bytes;
}

bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error still shows in fail().
  file.close();
  return !file.fail();
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary = path;
  // The process id and counter keep concurrent writers off each other's temporary file.
  temporary += ".tmp-" + std::to_string(platform::processId()) + "-" +
               std::to_string(counter.fetch_add(1));
  std::error_code error;
  if (!writeWholeFile(temporary, bytes)) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

}  // namespace corvane
