/*
 * Pure arithmetic that picks a monitor for a window and then fits the window to a monitor.
 * nearestMonitor ranks by shared area first and by distance only while nothing overlaps.
 * fitToMonitor settles the size before the position, because the limits of the position depend on
 * the final width and height.
 */
#include "window/fit.h"

#include <algorithm>

namespace corvane::shell {
namespace {

std::int64_t overlap(std::int64_t start1, std::int64_t length1, std::int64_t start2,
                     std::int64_t length2) {
  return std::max<std::int64_t>(
      0, std::min(start1 + length1, start2 + length2) - std::max(start1, start2));
}

// The empty space between two spans on one axis, 0 when they touch or overlap: spans 0 to 1920 and
// 2000 to 2800 are 80 apart.
std::int64_t gap(std::int64_t start1, std::int64_t length1, std::int64_t start2,
                 std::int64_t length2) {
  if (start1 + length1 <= start2) return start2 - (start1 + length1);
  if (start2 + length2 <= start1) return start1 - (start2 + length2);
  return 0;
}

}  // namespace

std::optional<ScreenRect> nearestMonitor(std::span<const ScreenRect> monitors,
                                         const ScreenRect& window) {
  std::optional<ScreenRect> best;
  std::int64_t bestArea = 0;
  std::int64_t bestDistance = 0;
  for (const auto& monitor : monitors) {
    const auto area = overlap(monitor.x, monitor.w, window.x, window.w) *
                      overlap(monitor.y, monitor.h, window.y, window.h);
    const auto dx = gap(monitor.x, monitor.w, window.x, window.w);
    const auto dy = gap(monitor.y, monitor.h, window.y, window.h);
    // Left squared, since only the order of distances matters.
    const auto distance = dx * dx + dy * dy;
    // The comparisons are strict, so on a tie the earlier monitor in the list stays.
    const bool better =
        !best || area > bestArea || (area == 0 && bestArea == 0 && distance < bestDistance);
    if (better) {
      best = monitor;
      bestArea = area;
      bestDistance = distance;
    }
  }
  return best;
}

FitResult fitToMonitor(const ScreenRect& monitor, const ScreenRect& window) {
  // On a 1920 × 1080 monitor at (0, 0) the allowed height is 1032. A 2000 × 1100 window at (100,
  // 100) becomes 1920 × 1032 at (0, 0), both resized and moved.
  const std::int64_t allowedHeight = monitor.h < bottomMargin ? 0 : monitor.h - bottomMargin;
  const std::int64_t width = std::min(window.w, monitor.w);
  const std::int64_t height = std::min(window.h, allowedHeight);
  // Limited from above first, then from below: on a monitor shorter than the bottom margin the
  // range is empty and the monitor's top edge wins.
  const std::int64_t left = std::max(monitor.x, std::min(window.x, monitor.x + monitor.w - width));
  const std::int64_t top =
      std::max(monitor.y, std::min(window.y, monitor.y + monitor.h - height - bottomMargin));
  FitResult result;
  result.rect = {left, top, width, height};
  result.resized = window.w > monitor.w || window.h > allowedHeight;
  result.moved = left != window.x || top != window.y;
  return result;
}

}  // namespace corvane::shell
