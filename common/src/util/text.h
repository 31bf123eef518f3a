// UTF-8 text helpers shared by every module: validation, repair, cuts by Unicode characters and
// trimming of Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

bool isValidUtf8(std::string_view bytes);
// Every invalid sequence becomes U+FFFD.
std::string sanitizeUtf8(std::string_view bytes);
// Bytes of the valid UTF-8 sequence that starts the non-empty text (1 for ASCII), or 0 when it
// is invalid. Inline: the transcript scanner asks for every non-ASCII character it meets.
inline std::size_t utf8SequenceLength(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}
// The first `count` Unicode scalar values of valid UTF-8 text.
std::string utf8Prefix(std::string_view text, std::size_t count);
std::size_t utf8Length(std::string_view text);

bool isUnicodeWhitespace(char32_t c);
// Removes Unicode white space at both ends (or at the end only) of valid UTF-8 text.
std::string_view trimWhitespace(std::string_view text);
std::string_view trimTrailingWhitespace(std::string_view text);

// The byte length of the white-space character at byte `i` of valid UTF-8 text, or 0.
std::size_t whitespaceLengthAt(std::string_view text, std::size_t i);

std::string asciiLower(std::string_view text);

}  // namespace corvane
