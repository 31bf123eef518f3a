/*
 * Draws the icon from geometry alone, in coordinates that run from 0 to 1 across the image, so the
 * design is the same at any size. For each sample point in a pixel, drawAppIcon asks tileDistance
 * whether it lies on the tile and sampleColour what colour it has there. The samples that hit the
 * tile are then combined into one pixel.
 */
#include "window/icon.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace corvane::shell {
namespace {

struct Point {
  double u;
  double v;
};

struct Colour {
  int r;
  int g;
  int b;
};

constexpr std::array<Point, 3> nodes{{{0.355, 0.375}, {0.645, 0.375}, {0.5, 0.645}}};
constexpr Colour strokeColour{245, 245, 243};
constexpr Colour rimColour{72, 72, 75};
constexpr Colour fillColour{56, 56, 58};
constexpr double nodeRadius = 0.05856;
constexpr double strokeHalfWidth = 0.028;
constexpr double ringRadius = 0.088;
constexpr double ringHalfWidth = 0.032;
constexpr double rimWidth = 0.022;

double distance(Point a, Point b) {
  return std::hypot(a.u - b.u, a.v - b.v);
}

// Projects p onto the line through a and b, with t at 0 for a and 1 for b. Clamping t gives
// strokes round ends; a segment of no length is treated as the point a.
double distanceToSegment(Point p, Point a, Point b) {
  const double du = b.u - a.u;
  const double dv = b.v - a.v;
  const double lengthSquared = du * du + dv * dv;
  double t = lengthSquared > 0 ? ((p.u - a.u) * du + (p.v - a.v) * dv) / lengthSquared : 0.0;
  t = std::clamp(t, 0.0, 1.0);
  return distance(p, {a.u + t * du, a.v + t * dv});
}

// Signed distance to the rounded square: negative inside, positive outside.
double tileDistance(Point p) {
  // The half side 0.27 plus the corner radius 0.195 makes the tile reach from 0.035 to 0.965. The
  // centre has distance -0.27 - 0.195 = -0.465.
  const double qx = std::abs(p.u - 0.5) - 0.27;
  const double qy = std::abs(p.v - 0.5) - 0.27;
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return std::min(std::max(qx, qy), 0.0) + outside - 0.195;
}

Colour sampleColour(Point p, double d) {
  const Colour base = d > -rimWidth ? rimColour : fillColour;
  // The node discs must be tested before the strokes, which run from centre to centre and would
  // otherwise paint over them.
  for (const auto& node : nodes)
    if (distance(p, node) < nodeRadius) return base;
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const auto& from = nodes[k];
    // The remainder closes the triangle by joining the last node to the first.
    const auto& to = nodes[(k + 1) % nodes.size()];
    if (distanceToSegment(p, from, to) <= strokeHalfWidth ||
        std::abs(distance(p, from) - ringRadius) <= ringHalfWidth)
      return strokeColour;
  }
  return base;
}

}  // namespace

RgbaImage drawAppIcon(int size) {
  // The vector starts zeroed, so pixels that miss the tile stay fully transparent.
  RgbaImage image{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      int inside = 0;
      int red = 0;
      int green = 0;
      int blue = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          const Point p{(column + (j + 0.5) * 0.25) / size, (row + (i + 0.5) * 0.25) / size};
          const double d = tileDistance(p);
          if (d > 0) continue;
          const auto colour = sampleColour(p, d);
          ++inside;
          red += colour.r;
          green += colour.g;
          blue += colour.b;
        }
      }
      if (inside == 0) continue;
      auto* pixel = &image.pixels[(static_cast<std::size_t>(row) * size + column) * 4];
      // Divided by the hits, not by 16, so edge pixels keep their full colour and alpha alone
      // carries the coverage: 8 hits give alpha 127.
      pixel[0] = static_cast<std::uint8_t>(red / inside);
      pixel[1] = static_cast<std::uint8_t>(green / inside);
      pixel[2] = static_cast<std::uint8_t>(blue / inside);
      pixel[3] = static_cast<std::uint8_t>(255 * inside / 16);
    }
  }
  return image;
}

}  // namespace corvane::shell
