// The program's icon: a dark rounded tile carrying a light triangle between three ringed nodes.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::shell {

inline constexpr int appIconSize = 64;

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, 4 bytes per pixel (R, G, B, A)
};

// The icon at `size` × `size` pixels, each averaged from 4 × 4 samples; 64 gives the window
// icon, other sizes the same design for the program's icon files.
RgbaImage drawAppIcon(int size = appIconSize);

}  // namespace corvane::shell
