// The saved window position and size (window.json), in physical pixels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell {

struct WindowGeometry {
  std::int32_t x = 0;   // left edge of the outer rectangle
  std::int32_t y = 0;   // top edge of the outer rectangle
  std::uint32_t w = 0;  // inner width
  std::uint32_t h = 0;  // inner height
  bool operator==(const WindowGeometry&) const = default;
};

inline constexpr std::uint32_t minSavedSide = 200;
inline constexpr std::uint32_t maxSavedSide = 10000;

// The geometry in a window.json text; none unless it is a JSON object whose `x` and `y` are
// integers within signed 64 bits and whose `w` and `h` are integers from 200 to 10000.
std::optional<WindowGeometry> parseGeometry(std::string_view text);

// {"h":H,"w":W,"x":X,"y":Y}: compact, keys sorted, no final line break.
std::string formatGeometry(const WindowGeometry& geometry);

std::optional<WindowGeometry> readGeometry(const std::filesystem::path& dataFolder);

// Writes window.json into `dataFolder` through a temporary file renamed over the old one, so an
// interrupted write never leaves a truncated file. Returns false on any failure.
bool writeGeometry(const std::filesystem::path& dataFolder, const WindowGeometry& geometry);

}  // namespace corvane::shell
