// Window icons from the generator's RGBA pixels, for the Windows backend.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

#include "window/icon.h"

namespace corvane::shell::win32 {

struct IconDeleter {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using IconHandle = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

// A 32-bit icon with the image's alpha; null when the system refuses one.
IconHandle iconFromImage(const RgbaImage& image);

}  // namespace corvane::shell::win32
