// The Windows window icon holds the generator's pixels: colour channels, alpha and row order.
#include "backends/win32/win32_icon.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::shell {
namespace {

TEST(Win32IconTest, HoldsTheGeneratorsPixels) {
  const auto image = drawAppIcon();
  auto icon = win32::iconFromImage(image);
  ASSERT_TRUE(icon);
  ICONINFO info{};
  // GetIconInfo creates copies of both bitmaps that belong to the caller, hence the two
  // DeleteObject calls below.
  ASSERT_TRUE(GetIconInfo(icon.get(), &info));
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = image.width;
  format.bmiHeader.biHeight = -image.height;  // rows top to bottom
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  // Rows of 32-bit pixels need no padding, so the buffer is as large as the image's own.
  std::vector<std::uint8_t> bgra(image.pixels.size());
  HDC screen = GetDC(nullptr);
  const int rows =
      GetDIBits(screen, info.hbmColor, 0, image.height, bgra.data(), &format, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  // Checked only after the handles are released, because a failed ASSERT leaves the test at once.
  ASSERT_EQ(rows, image.height);
  std::vector<std::uint8_t> rgba(bgra.size());
  // GDI delivers blue, green, red, alpha and the image holds red, green, blue, alpha: bytes 1 2 3
  // 4 become 3 2 1 4.
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
    rgba[i] = bgra[i + 2];
    rgba[i + 1] = bgra[i + 1];
    rgba[i + 2] = bgra[i];
    rgba[i + 3] = bgra[i + 3];
  }
  EXPECT_EQ(rgba, image.pixels);
}

}  // namespace
}  // namespace corvane::shell
