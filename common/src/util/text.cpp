/*
 * Checks, repairs, measures and trims UTF-8 text held as plain bytes. Validation and repair share
 * one loop shape: a vector or word scan jumps over ASCII, then utf8SequenceLength judges the
 * sequence at the stop, where 0 means invalid. The trimming functions decode a character only
 * after that same check has given its length. The prefix and length functions do no checking and
 * rely on text already known to be valid. Nothing here keeps state between calls.
 */
#include "util/text.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane {

namespace {

// Length of the longest start of an invalid sequence that a decoder replaces by one U+FFFD.
std::size_t invalidLength(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  std::size_t expected = lead >= 0xF0 && lead <= 0xF4   ? 4
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                                                        : 1;
  // Only the second byte has a range that depends on the lead: E0 and F0 exclude overlong forms,
  // ED excludes surrogates, and F4 excludes values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead == 0xE0) low = 0xA0;
  if (lead == 0xED) high = 0x9F;
  if (lead == 0xF0) low = 0x90;
  if (lead == 0xF4) high = 0x8F;
  std::size_t i = 1;
  for (; i < expected && i < s.size(); ++i) {
    unsigned char b = byte(i);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
  }
  // At least 1, so a caller that advances by it cannot stall. For E2 82 41 the loop stops at 41
  // and gives 2: one replacement, and the "A" is kept.
  return i;
}

// Checks nothing: `length` must be that of a valid sequence at the start of `s`. E2 80 83 with
// length 3 gives 0x2000 | 0 | 3, which is U+2003.
char32_t decodeAt(std::string_view s, std::size_t length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Length of the UTF-8 sequence at `i` in text that is known to be valid.
std::size_t validLengthAt(std::string_view text, std::size_t i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The first position at or after `i` that holds a byte above 0x7F, or the size.
std::size_t asciiRunEnd(std::string_view bytes, std::size_t i) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
#if defined(__SSE2__)
  // The subtraction is unsigned, so `i` must not exceed the size on entry.
  while (size - i >= 16) {
    int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
    if (mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (size - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    // The word only tells that a high byte is among the eight; the byte loop below then finds
    // which, so byte order does not matter.
    if ((word & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < size && static_cast<unsigned char>(data[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case: skip them a block at a time.
    i = asciiRunEnd(bytes, i);
    if (i == bytes.size()) break;
    std::size_t length = utf8SequenceLength(bytes.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t run = asciiRunEnd(bytes, i);
    out.append(bytes.substr(i, run - i));
    i = run;
    if (i == bytes.size()) break;
    std::size_t length = utf8SequenceLength(bytes.substr(i));
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalidLength(bytes.substr(i));
    }
  }
  return out;
}

// `count` is in code points, not bytes: 2 of "aéb" gives three bytes.
std::string utf8Prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t taken = 0; taken < count && i < text.size(); ++taken) {
    i += validLengthAt(text, i);
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

std::size_t utf8Length(std::string_view text) {
  std::size_t count = 0;
  // Counts each byte that is not a continuation byte (10xxxxxx), so "é", C3 A9, counts once.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

bool isUnicodeWhitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trimTrailingWhitespace(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = end - start;
    // The sequence must fill the whole tail. In 20 80 the step back reaches the space with length
    // 2, but the space is a sequence of 1, so trimming stops and the stray byte stays.
    if (utf8SequenceLength(text.substr(start, length)) != length) break;
    if (!isUnicodeWhitespace(decodeAt(text.substr(start), length))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trimWhitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = utf8SequenceLength(text.substr(begin));
    // An invalid byte ends the trimming as visible text does.
    if (length == 0 || !isUnicodeWhitespace(decodeAt(text.substr(begin), length))) break;
    begin += length;
  }
  return trimTrailingWhitespace(text.substr(begin));
}

std::size_t whitespaceLengthAt(std::string_view text, std::size_t i) {
  std::size_t length = utf8SequenceLength(text.substr(i));
  // 0 stands for both an invalid sequence and a character that is not white space.
  return length > 0 && isUnicodeWhitespace(decodeAt(text.substr(i), length)) ? length : 0;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes above 0x7F are left alone, so UTF-8 sequences and the length of the text are
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace corvane
