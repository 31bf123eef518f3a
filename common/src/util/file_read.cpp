/*
 * Reads a file in binary mode through a 64 KiB stack buffer and gives its bytes or nothing; an
 * empty file gives an empty string.
 */
#include "util/file_read.h"

#include <algorithm>
#include <fstream>

namespace corvane {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  // The last short read fails the stream yet still delivers bytes, so gcount keeps them: 70000
  // bytes come as 65536, then 4464.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::string> readFileUpTo(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // Asking for one byte past the limit tells a file of exactly `limit` bytes from a larger one.
    std::size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
    file.read(buffer, static_cast<std::streamsize>(want));
    if (file.gcount() == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
    if (bytes.size() > limit) return std::nullopt;
  }
  if (file.bad()) return std::nullopt;
  return bytes;
}

}  // namespace corvane
