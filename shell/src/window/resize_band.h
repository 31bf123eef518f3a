// Which edge a point near the window's border resizes: the band along each side that the page
// script also claims, for a frameless window.
#pragma once

#include <cstdint>
#include <optional>

#include "window/commands.h"
#include "window/fit.h"

namespace corvane::shell {

// The edge whose band of `band` pixels just inside `outer` holds the point (x, y), a corner where
// two bands meet; none in the middle. Screen coordinates: the rectangle's right and bottom
// sides are not inside it, and north and west win when the window is narrower than two bands.
std::optional<ResizeEdge> edgeInBand(const ScreenRect& outer, std::int64_t x, std::int64_t y,
                                     std::int64_t band);

}  // namespace corvane::shell
