// The window and its web view on GTK 3 + WebKitGTK.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "window/geometry.h"

namespace corvane::shell {

struct ShellOptions {
  std::filesystem::path dataFolder;
  std::optional<WindowGeometry> savedGeometry;
  std::optional<std::string> cliUrl;
  std::filesystem::path executable;  // where the discovery file is looked for
};

// Initialises the toolkit. False when no display can be opened.
bool initToolkit(int& argc, char**& argv);

// Builds the window and web view, runs the event loop until the window closes and returns the
// exit code. Throws std::runtime_error("window" / "webview" / "icon") when one cannot be made.
int runShell(const ShellOptions& options);

}  // namespace corvane::shell
