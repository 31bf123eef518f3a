// Which program runs the Claude Code command-line tool.
#pragma once

#include <filesystem>

namespace corvane {

// <USERPROFILE>/.local/bin/claude (with the platform's program suffix) when that is a regular
// file itself, not a symbolic link; else the bare name "claude", which the system's program
// search resolves when the program is started.
std::filesystem::path claudeExecutable();

}  // namespace corvane
