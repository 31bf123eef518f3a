/*
 * Checks the two steps that bring a window back on screen: nearestMonitor picks a monitor for the
 * rectangle, then fitToMonitor shrinks and shifts the rectangle to suit it.
 */
#include "window/fit.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::shell {
namespace {

const ScreenRect primary{0, 0, 1920, 1080};
const ScreenRect leftOfPrimary{-1280, 0, 1280, 1024};

struct FitCase {
  const char* name;
  ScreenRect window;
  FitResult expected;
};

class FitToMonitorTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitToMonitorTest, KeepsTheWindowInsideTheNearestMonitor) {
  const std::vector<ScreenRect> monitors{primary, leftOfPrimary};
  const auto& c = GetParam();
  auto monitor = nearestMonitor(monitors, c.window);
  ASSERT_TRUE(monitor.has_value());
  const auto fitted = fitToMonitor(*monitor, c.window);
  EXPECT_EQ(fitted.rect, c.expected.rect);
  EXPECT_EQ(fitted.resized, c.expected.resized);
  EXPECT_EQ(fitted.moved, c.expected.moved);
}

// The bottom 48 pixels stay free: for a window 860 high the lowest y is 1080 - 48 - 860 = 172 on
// the primary and 1024 - 48 - 860 = 116 on the left monitor. Width has no margin, so the furthest
// x is 1920 - 560 = 1360. "tooWide" already starts at 0 and so counts as resized but not moved.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitToMonitorTest,
    ::testing::Values(
        FitCase{"inside", {120, 80, 560, 860}, {{120, 80, 560, 860}, false, false}},
        FitCase{"offRight", {3000, 100, 560, 860}, {{1360, 100, 560, 860}, false, true}},
        FitCase{"belowBottom", {100, 2000, 560, 860}, {{100, 172, 560, 860}, false, true}},
        FitCase{"bottomMargin", {100, 200, 560, 860}, {{100, 172, 560, 860}, false, true}},
        FitCase{"tooTall", {100, 100, 560, 1200}, {{100, 0, 560, 1032}, true, true}},
        FitCase{"tooWide", {0, 0, 2500, 860}, {{0, 0, 1920, 860}, true, false}},
        FitCase{"leftMonitor", {-1000, 50, 560, 860}, {{-1000, 50, 560, 860}, false, false}},
        FitCase{"beyondLeftMonitor", {-3000, 150, 560, 860}, {{-1280, 116, 560, 860}, false, true}},
        FitCase{"aboveTop", {200, -500, 560, 860}, {{200, 0, 560, 860}, false, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// At x = -100 the window has 100 columns on the left monitor and 460 on the primary; at -500 it is
// 500 against 60.
TEST(NearestMonitorTest, PrefersTheLargerOverlap) {
  const std::vector<ScreenRect> monitors{primary, leftOfPrimary};
  EXPECT_EQ(nearestMonitor(monitors, {-100, 0, 560, 860}), primary);
  EXPECT_EQ(nearestMonitor(monitors, {-500, 0, 560, 860}), leftOfPrimary);
  EXPECT_EQ(nearestMonitor({}, {0, 0, 10, 10}), std::nullopt);
}

// 40 - 48 is negative, so the height stops at 0 and y goes to the top; x stays because 10 + 560
// fits in 800.
TEST(FitToMonitorTest, MonitorShorterThanTheMarginKeepsTheTopEdge) {
  const auto fitted = fitToMonitor({0, 0, 800, 40}, {10, 10, 560, 860});
  EXPECT_EQ(fitted.rect, (ScreenRect{10, 0, 560, 0}));
  EXPECT_TRUE(fitted.resized);
}

}  // namespace
}  // namespace corvane::shell
