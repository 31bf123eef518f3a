/*
 * Reads a file in 64 KB pieces, bytes unchanged, into one string.
 */
#include "util/file_read.h"

#include <fstream>

namespace corvane {

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  // A short last read fails but still counts its bytes: 70000 come as 65536, then 4464.
  while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
    bytes.append(buffer, static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) return std::nullopt;
  return bytes;
}

}  // namespace corvane
