/*
 * Tests the point against each band, then joins the vertical and horizontal answers into a side or
 * corner. Points beyond `outer` are not excluded. With x = 0, w = 100 and band = 8, west ends at 7
 * and east begins at 92.
 */
#include "window/resize_band.h"

namespace corvane::shell {

std::optional<ResizeEdge> edgeInBand(const ScreenRect& outer, std::int64_t x, std::int64_t y,
                                     std::int64_t band) {
  const bool north = y < outer.y + band;
  const bool south = !north && y >= outer.y + outer.h - band;
  const bool west = x < outer.x + band;
  const bool east = !west && x >= outer.x + outer.w - band;
  if (north) {
    if (west) return ResizeEdge::northWest;
    if (east) return ResizeEdge::northEast;
    return ResizeEdge::north;
  }
  if (south) {
    if (west) return ResizeEdge::southWest;
    if (east) return ResizeEdge::southEast;
    return ResizeEdge::south;
  }
  if (west) return ResizeEdge::west;
  if (east) return ResizeEdge::east;
  return std::nullopt;
}

}  // namespace corvane::shell
