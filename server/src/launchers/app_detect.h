// Whether a desktop app is running, by the executable image names each app runs under.
#pragma once

#include <span>
#include <string_view>

namespace corvane {

// The image names of an app key, in the order they are tried. Keys are matched exactly; every
// key not in the table (Claude's among them) gives "claude.exe".
std::span<const std::string_view> imageNamesFor(std::string_view appKey);

// True when a process runs under one of the key's image names. Asks the process table once per
// image name, without caching, and stops at the first match.
bool isAppRunning(std::string_view appKey);

}  // namespace corvane
