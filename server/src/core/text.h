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
// Bytes of the valid UTF-8 sequence that starts the text (1 for ASCII), or 0 when it is invalid.
std::size_t utf8SequenceLength(std::string_view text);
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
