// Where the shell keeps window.json and the web view's profile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane::shell {

struct DataFolderBases {
  std::optional<std::string> localAppData;  // LOCALAPPDATA
  std::optional<std::string> xdgDataHome;   // XDG_DATA_HOME
  std::optional<std::string> home;          // HOME
  std::filesystem::path temp;               // the system's temporary folder
};

// "corvane" below the first base that is set and not empty: LOCALAPPDATA, XDG_DATA_HOME,
// HOME/.local/share, the temporary folder.
std::filesystem::path dataFolderFrom(const DataFolderBases& bases);

// The bases this system's conventions take from the environment (the temporary folder left
// empty): LOCALAPPDATA, XDG_DATA_HOME and HOME on POSIX systems; LOCALAPPDATA alone on Windows,
// where the data folder is never HOME's. One definition per platform.
DataFolderBases environmentDataFolderBases();

// The data folder for this process's environment, created with its parents when missing (a
// failure is ignored: later writes into it simply fail).
std::filesystem::path findDataFolder();

}  // namespace corvane::shell
