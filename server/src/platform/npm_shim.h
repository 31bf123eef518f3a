// What an npm command shim runs. On Windows npm installs a package's command as `<name>.cmd`
// (beside a `<name>` sh script and a `<name>.ps1`) whose last line runs node (node.exe beside the
// shim when there, else node found on PATH) on a script under the shim's folder, followed by the
// shim's own arguments. Running that script with node directly passes the arguments as they are,
// where cmd.exe would parse them again. Only the exact text npm's cmd-shim writes for a node
// script is recognised; anything else (another batch file, an edited shim, a script path with
// characters cmd.exe would treat specially) gives nothing, and the file stays a batch file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// A longer file is not one of npm's shims: its caller reads at most this many bytes.
inline constexpr std::size_t npmShimMostBytes = 4096;

// The script path an npm shim runs, relative to the shim's folder with '\' separators (for
// example "node_modules\@openai\codex\bin\codex.js"), or nothing when the text is not npm's shim.
std::optional<std::string> npmShimScript(std::string_view shimText);

}  // namespace corvane::platform
