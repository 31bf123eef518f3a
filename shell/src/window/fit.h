// Keeping the window on a monitor: arithmetic on screen rectangles in physical pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace corvane::shell {

struct ScreenRect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t w = 0;
  std::int64_t h = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The lowest strip of a monitor that the window never covers.
inline constexpr std::int64_t bottomMargin = 48;

struct FitResult {
  ScreenRect rect;       // the window's outer rectangle after the fit
  bool resized = false;  // the window was too wide or too tall and gets the new size
  bool moved = false;    // the window's top-left corner changes
};

// The monitor sharing the most area with `window`, or, when none overlaps, the one at the
// smallest distance; none when `monitors` is empty.
std::optional<ScreenRect> nearestMonitor(std::span<const ScreenRect> monitors,
                                         const ScreenRect& window);

// Shrinks the window to the monitor (its full rectangle less the bottom margin) and moves it
// inside.
FitResult fitToMonitor(const ScreenRect& monitor, const ScreenRect& window);

}  // namespace corvane::shell
