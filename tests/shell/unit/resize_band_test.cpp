#include "window/resize_band.h"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

struct BandCase {
  std::int64_t x;
  std::int64_t y;
  std::optional<ResizeEdge> edge;
};

// A window at (100, 200), 400 × 300, with a 6-pixel band: the right side is x = 500, the bottom
// y = 500, both outside it.
class EdgeInBandTest : public ::testing::TestWithParam<BandCase> {};

TEST_P(EdgeInBandTest, FindsTheBandAtEachSideAndCorner) {
  const ScreenRect window{100, 200, 400, 300};
  EXPECT_EQ(edgeInBand(window, GetParam().x, GetParam().y, 6), GetParam().edge)
      << GetParam().x << "," << GetParam().y;
}

INSTANTIATE_TEST_SUITE_P(
    Points, EdgeInBandTest,
    ::testing::Values(BandCase{300, 350, std::nullopt}, BandCase{106, 206, std::nullopt},
                      BandCase{493, 493, std::nullopt}, BandCase{300, 200, ResizeEdge::north},
                      BandCase{300, 205, ResizeEdge::north}, BandCase{300, 499, ResizeEdge::south},
                      BandCase{300, 494, ResizeEdge::south}, BandCase{100, 350, ResizeEdge::west},
                      BandCase{499, 350, ResizeEdge::east},
                      BandCase{105, 205, ResizeEdge::northWest},
                      BandCase{494, 200, ResizeEdge::northEast},
                      BandCase{100, 499, ResizeEdge::southWest},
                      BandCase{499, 494, ResizeEdge::southEast}));

TEST(EdgeInBandNarrowTest, NorthAndWestWinInAWindowNarrowerThanTwoBands) {
  // Every point of an 8 × 8 window is in two bands at once.
  EXPECT_EQ(edgeInBand({0, 0, 8, 8}, 5, 5, 6), ResizeEdge::northWest);
  EXPECT_EQ(edgeInBand({0, 0, 8, 8}, 7, 7, 6), ResizeEdge::southEast);
  EXPECT_EQ(edgeInBand({0, 0, 100, 8}, 50, 5, 6), ResizeEdge::north);
}

}  // namespace
}  // namespace corvane::shell
