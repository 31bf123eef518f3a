/*
 * Parses JSON strictly and reads integers without silent conversion. parseJsonText checks the
 * bytes before the library sees them and turns a parse failure into an empty result. The integer
 * readers go by the type the parser stored, where a literal without a sign is unsigned, so 1.0 or
 * 1e3 counts as no integer.
 */
#include "window/json_text.h"

#include <cstdint>
#include <limits>

namespace corvane::shell {
namespace {

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // A code must use its shortest form: C0 80 decodes to 0, which fits in one byte, so it is
    // refused. Surrogates and codes above 10FFFF are no characters either.
    const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
                          (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> parseJsonText(std::string_view text) {
  // The library's parser would skip a leading byte-order mark, so it has to be caught here.
  if (text.substr(0, 3) == "\xEF\xBB\xBF" || !isValidUtf8(text)) return std::nullopt;
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> unsignedInteger(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

std::optional<std::int64_t> signedInteger(const nlohmann::json& value) {
  // is_number_integer is also true for unsigned values, hence the second test; those need the
  // limit check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

}  // namespace corvane::shell
