/*
 * Works on the path's text alone, without touching the disk: /r/app/bin/tool gives /r/server.
 */
#include "util/install_layout.h"

namespace corvane {

std::optional<std::filesystem::path> serverFolderBeside(const std::filesystem::path& executable) {
  std::filesystem::path folder = executable;
  for (int step = 0; step < 3; ++step) {
    std::filesystem::path parent = folder.parent_path();
    // A root is its own parent.
    if (parent.empty() || parent == folder) return std::nullopt;
    folder = std::move(parent);
  }
  return folder / "server";
}

}  // namespace corvane
