// The toolkit seam: the window and its web view, one backend per toolkit (backends/gtk/ with
// running_instance.cpp on Linux, backends/win32/ on Windows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "window/geometry.h"

namespace corvane::shell {

// The class of the shell's top-level window; a second start finds the first by it.
inline constexpr const char* windowClass = "CorvaneApp";
inline constexpr const char* windowTitle = "Corvane";

// The window's smallest size and its size on a first start, in logical pixels.
inline constexpr int minimumWidth = 360;
inline constexpr int minimumHeight = 420;
inline constexpr int defaultWidth = 560;
inline constexpr int defaultHeight = 860;

// The page's own dark background, shown behind the view until the page paints.
struct Colour {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
};
inline constexpr Colour viewBackground{25, 25, 25};

// "RRGGBB" in upper-case hexadecimal digits.
inline std::string hexDigits(Colour colour) {
  char text[7];
  std::snprintf(text, sizeof text, "%02X%02X%02X", colour.red, colour.green, colour.blue);
  return text;
}

struct ShellOptions {
  std::filesystem::path dataFolder;
  std::optional<WindowGeometry> savedGeometry;
  std::optional<std::string> cliUrl;
  std::filesystem::path executable;  // where the discovery file is looked for
};

// When a top-level window of class "CorvaneApp" exists, shows it in its normal state (not
// minimized, not maximized), brings it to the foreground and returns true.
bool activateRunningInstance();

// Initialises the toolkit. False when no display can be opened.
bool initToolkit(int& argc, char**& argv);

// Builds the window and web view, runs the event loop until the window closes and returns the
// exit code. Throws std::runtime_error("window" / "webview" / "icon") when one cannot be made; a
// backend may follow the word with ": " and what the user can do about it.
int runShell(const ShellOptions& options);

// Tells the user why the program stops: the short failure text on standard error (and, on
// Windows, in a message box when there is no standard error to write to).
void reportFailure(const char* text);

}  // namespace corvane::shell
