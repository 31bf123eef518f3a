/*
 * Guards the library's parser with checks of its own and gives typed reads of the parsed values.
 * The readers take a pointer that may be null, so the result of `member` can be passed straight on
 * and a missing key reads like a value of the wrong type.
 */
#include "util/json.h"

#include <limits>

#include "util/text.h"

namespace corvane {

bool nestsTooDeeply(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" doesn't end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // 512 open containers pass, the 513th doesn't. Stray closers are ignored here and left to
      // the parser.
      if (++depth > maxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<Json> parseJson(std::string_view text) {
  // The library skips a byte-order mark on its own; here it makes the text not JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Depth is judged before parsing, so a value nested too deeply is never built.
  if (!isValidUtf8(text) || nestsTooDeeply(text)) return std::nullopt;
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string stringPrefix(const Json* value, std::size_t count) {
  if (!value || !value->is_string()) return {};
  return utf8Prefix(value->get_ref<const std::string&>(), count);
}

std::string_view stringText(const Json* value) {
  return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                     : std::string_view();
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

std::optional<double> numberValue(const Json* value) {
  if (!value || !value->is_number()) return std::nullopt;
  // Integers beyond 2^53 may be rounded.
  return value->get<double>();
}

std::optional<std::uint64_t> unsignedInteger(const Json* value) {
  if (!value || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

std::optional<std::int64_t> signedInteger(const Json* value) {
  if (!value) return std::nullopt;
  // The library counts unsigned numbers as integers too, and its parser stores 5 as unsigned but
  // -5 as signed. Unsigned ones need the range check below: 2^63 gives nothing.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

bool isTrue(const Json* value) {
  return value && value->is_boolean() && value->get<bool>();
}

}  // namespace corvane
