// The user's home folder, as every module that reads the agents' files finds it.
#pragma once

#include <filesystem>
#include <optional>

namespace corvane {

// USERPROFILE, else HOME; an unset, empty or non-Unicode value counts as missing.
std::optional<std::filesystem::path> homeFolder();

}  // namespace corvane
