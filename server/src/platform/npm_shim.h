// What an npm command shim runs. On Windows npm installs a package's command as `<name>.cmd`
// (beside a `<name>` sh script and a `<name>.ps1`) whose last line runs node (node.exe beside the
// shim when there, else node found on PATH) on a script under the shim's folder, or, for a
// package command that is a program of its own (Claude Code's bin\claude.exe), that program,
// followed by the shim's own arguments. Running the script with node, or the program, directly
// passes the arguments as they are, where cmd.exe would parse them again. Only the exact text
// npm's cmd-shim writes for these two forms is recognised; anything else (another batch file, an
// edited shim, a path with characters cmd.exe would treat specially, a script cmd.exe would open
// by its file type) gives nothing, and the file stays a batch file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// A longer file is not one of npm's shims: its caller reads at most this many bytes.
inline constexpr std::size_t npmShimMostBytes = 4096;

struct NpmShimTarget {
  // Relative to the shim's folder, with '\' separators: "node_modules\@openai\codex\bin\codex.js".
  std::string path;
  bool withNode = false;  // a script for node; else a ".exe" run itself
};

// What an npm shim runs, or nothing when the text is not npm's shim.
std::optional<NpmShimTarget> npmShimTarget(std::string_view shimText);

}  // namespace corvane::platform
