/*
 * Picks the shell's data folder: the platform's environmentDataFolderBases supplies the
 * candidates, findDataFolder adds the temporary folder, and dataFolderFrom takes the first usable
 * one.
 */
#include "window/data_folder.h"

#include <system_error>

#include "os/os.h"

namespace corvane::shell {

std::filesystem::path dataFolderFrom(const DataFolderBases& bases) {
  // A variable set to an empty string counts as unset; otherwise the result would be the relative
  // path "corvane".
  auto usable = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  if (usable(bases.localAppData)) return os::pathFromUtf8(*bases.localAppData) / "corvane";
  if (usable(bases.xdgDataHome)) return os::pathFromUtf8(*bases.xdgDataHome) / "corvane";
  if (usable(bases.home)) return os::pathFromUtf8(*bases.home) / ".local" / "share" / "corvane";
  return bases.temp / "corvane";
}

std::filesystem::path findDataFolder() {
  DataFolderBases bases = environmentDataFolderBases();
  std::error_code error;
  bases.temp = std::filesystem::temp_directory_path(error);
  if (error) bases.temp = "/tmp";
  auto folder = dataFolderFrom(bases);
  std::filesystem::create_directories(folder, error);
  return folder;
}

}  // namespace corvane::shell
