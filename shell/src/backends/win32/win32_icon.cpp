/*
 * Turns RGBA pixels into an owned system icon by copying them into a 32-bit colour bitmap and
 * pairing that with a one-bit mask of the same size.
 */
#include "backends/win32/win32_icon.h"

namespace corvane::shell::win32 {
namespace {

struct BitmapDeleter {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using BitmapHandle = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter>;

}  // namespace

IconHandle iconFromImage(const RgbaImage& image) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // rows top to bottom
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  // The bitmap owns the memory `bits` points to, so the pixels must be written while `colour` is
  // alive.
  BitmapHandle colour(CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                       DIB_RGB_COLORS, &bits, nullptr, 0));
  ReleaseDC(nullptr, screen);
  BitmapHandle mask(CreateBitmap(image.width, image.height, 1, 1, nullptr));
  if (!colour || !mask || bits == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // The channel masks put blue in the lowest byte, so red and blue swap places: 10 20 30 FF
  // becomes 30 20 10 FF.
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    out[i] = image.pixels[i + 2];  // blue
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i];  // red
    out[i + 3] = image.pixels[i + 3];
  }
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask.get();
  info.hbmColor = colour.get();
  // The system copies both bitmaps into the icon, so the handles can delete theirs on return.
  return IconHandle(CreateIconIndirect(&info));
}

}  // namespace corvane::shell::win32
