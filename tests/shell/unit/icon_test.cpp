/*
 * Draws the icon and compares single pixels from different parts of it with exact RGBA values.
 */
#include "window/icon.h"

#include <gtest/gtest.h>

#include <array>

namespace corvane::shell {
namespace {

using Rgba = std::array<int, 4>;

// Rows follow one another without padding, four bytes a pixel: column 2 of row 32 starts at (32 *
// 64 + 2) * 4 = 8200. Nothing is range-checked here, so the caller checks the image size first.
Rgba pixelAt(const RgbaImage& image, int column, int row) {
  const auto* p = &image.pixels[(static_cast<std::size_t>(row) * image.width + column) * 4];
  return {p[0], p[1], p[2], p[3]};
}

struct PixelCase {
  const char* name;
  int column;
  int row;
  Rgba rgba;
};

class AppIconPixelTest : public ::testing::TestWithParam<PixelCase> {};

TEST_P(AppIconPixelTest, MatchesTheDrawing) {
  static const auto image = drawAppIcon();
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.pixels.size(), 64u * 64u * 4u);
  const auto& c = GetParam();
  EXPECT_EQ(pixelAt(image, c.column, c.row), c.rgba);
}

// Alpha is coverage: 12 / 16 of 255 gives 191, while the colour stays that of the rim, not
// multiplied by alpha. In "rimToFill" blue is (12 * 75 + 4 * 58) / 16 = 70.75, cut to 70.
INSTANTIATE_TEST_SUITE_P(
    Pixels, AppIconPixelTest,
    ::testing::Values(PixelCase{"transparentCorner", 0, 0, {0, 0, 0, 0}},
                      PixelCase{"fill", 8, 32, {56, 56, 58, 255}},
                      // 12 of 16 samples inside (three of four columns), all on the rim.
                      PixelCase{"rimEdge", 2, 32, {72, 72, 75, 191}},
                      // 12 rim samples and 4 fill samples.
                      PixelCase{"rimToFill", 3, 32, {68, 68, 70, 255}},
                      PixelCase{"topStroke", 32, 23, {245, 245, 243, 255}},
                      PixelCase{"nodeCentre", 22, 24, {56, 56, 58, 255}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::shell
