// UTF-16 ⇄ UTF-8 for the Windows backend: the system speaks UTF-16, the portable core UTF-8.
// Invalid sequences become U+FFFD.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace corvane::shell::win32 {

inline std::string utf8FromWide(std::wstring_view text) {
  // The conversion call treats a length of 0 as an error, so empty text returns early.
  if (text.empty()) return {};
  // The first call, with no output buffer, only measures; the second fills a string of that size.
  // With an explicit length no terminator is counted: "é" is one UTF-16 unit and gives 2.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

inline std::wstring wideFromUtf8(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A failed measurement gives an empty string, and the second call is skipped.
  std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
  if (size > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

}  // namespace corvane::shell::win32
