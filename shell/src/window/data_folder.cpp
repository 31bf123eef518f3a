#include "window/data_folder.h"

#include <cstdlib>
#include <system_error>

namespace corvane::shell {
namespace {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::filesystem::path dataFolderFrom(const DataFolderBases& bases) {
  auto usable = [](const std::optional<std::string>& value) { return value && !value->empty(); };
  if (usable(bases.localAppData)) return std::filesystem::path(*bases.localAppData) / "corvane";
  if (usable(bases.xdgDataHome)) return std::filesystem::path(*bases.xdgDataHome) / "corvane";
  if (usable(bases.home)) return std::filesystem::path(*bases.home) / ".local/share/corvane";
  return bases.temp / "corvane";
}

std::filesystem::path findDataFolder() {
  DataFolderBases bases{environmentValue("LOCALAPPDATA"),
                        environmentValue("XDG_DATA_HOME"),
                        environmentValue("HOME"),
                        {}};
  std::error_code error;
  bases.temp = std::filesystem::temp_directory_path(error);
  if (error) bases.temp = "/tmp";
  auto folder = dataFolderFrom(bases);
  std::filesystem::create_directories(folder, error);
  return folder;
}

}  // namespace corvane::shell
