// dumpJson and its helpers: the library's compact output (ensure_ascii off, invalid UTF-8
// replaced), byte for byte, but written by a serializer of our own. The library escapes strings
// one byte at a time through a UTF-8 decoder; here runs of bytes that need nothing are found 16
// at a time and copied whole. What is rare or intricate goes to the library: strings that are not
// valid UTF-8 (its replacement rules), floats other than small whole numbers (its shortest
// digits) and binary values.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/json.h"
#include "util/text.h"

namespace corvane {

namespace {

constexpr std::size_t chunkSize = 16;

// Bit i for each of the 16 bytes at p that cannot be copied as it is: a control character, a
// quote or a backslash (escaped), or a byte above 0x7F (the start or part of a UTF-8 sequence,
// to be checked).
unsigned attentionMask(const char* p) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // A signed comparison: below 0x20, and above 0x7F as negative bytes, in one.
  const __m128i controlOrHigh = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(controlOrHigh, _mm_or_si128(quote, backslash))));
#else
  unsigned mask = 0;
  for (std::size_t i = 0; i < chunkSize; ++i) {
    const auto byte = static_cast<unsigned char>(p[i]);
    if (byte < 0x20 || byte >= 0x80 || byte == '"' || byte == '\\') mask |= 1u << i;
  }
  return mask;
#endif
}

// The library's escape of an ASCII byte: the short forms, else \u00xx in lower-case hex.
void appendEscape(std::string& out, unsigned char byte) {
  char escape[6] = {'\\', 0, 0, 0, 0, 0};
  switch (byte) {
    case '\b':
      escape[1] = 'b';
      break;
    case '\t':
      escape[1] = 't';
      break;
    case '\n':
      escape[1] = 'n';
      break;
    case '\f':
      escape[1] = 'f';
      break;
    case '\r':
      escape[1] = 'r';
      break;
    case '"':
      escape[1] = '"';
      break;
    case '\\':
      escape[1] = '\\';
      break;
    default: {
      constexpr char hex[] = "0123456789abcdef";
      escape[1] = 'u';
      escape[2] = '0';
      escape[3] = '0';
      escape[4] = hex[byte >> 4];
      escape[5] = hex[byte & 0xF];
      out.append(escape, 6);
      return;
    }
  }
  out.append(escape, 2);
}

// Appends the text as a JSON string. Text that is not valid UTF-8 leaves `out` as it was and
// gives false.
bool appendValidJsonString(std::string& out, std::string_view text) {
  const std::size_t before = out.size();
  out += '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* copied = p;  // bytes from here up to p are still to be copied
  while (p < end) {
    const char* const chunk = p;
    const auto left = static_cast<std::size_t>(end - p);
    unsigned mask;
    if (left >= chunkSize) {
      mask = attentionMask(chunk);
    } else {
      char padded[chunkSize] = {};
      std::memcpy(padded, chunk, left);
      mask = attentionMask(padded) & ((1u << left) - 1);
    }
    p = chunk + std::min(left, chunkSize);
    const char* next = chunk;  // first byte not yet dealt with by the loop below
    for (; mask != 0; mask &= mask - 1) {
      const char* at = chunk + std::countr_zero(mask);
      if (at < next) continue;  // inside a UTF-8 sequence already checked
      const auto byte = static_cast<unsigned char>(*at);
      if (byte >= 0x80) {
        const std::size_t length =
            utf8SequenceLength(std::string_view(at, static_cast<std::size_t>(end - at)));
        if (length == 0) {
          out.resize(before);
          return false;
        }
        next = at + length;
      } else {
        out.append(copied, static_cast<std::size_t>(at - copied));
        appendEscape(out, byte);
        copied = next = at + 1;
      }
    }
    // A sequence may end past this chunk.
    p = std::max(p, next);
  }
  out.append(copied, static_cast<std::size_t>(end - copied));
  out += '"';
  return true;
}

// The library's own output, for what this serializer leaves to it.
std::string libraryDump(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

void appendJsonStringValue(std::string& out, const Json& value) {
  if (!appendValidJsonString(out, value.get_ref<const std::string&>())) out += libraryDump(value);
}

template <typename Integer>
void appendInteger(std::string& out, Integer number) {
  char digits[24];
  auto [last, error] = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, static_cast<std::size_t>(last - digits));
}

}  // namespace

void appendJson(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      appendInteger(out, value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      appendInteger(out, value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::number_float:
      appendJsonFloat(out, value.get<double>());
      return;
    case Json::value_t::string:
      appendJsonStringValue(out, value);
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        appendJson(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        appendJson(out, member);
      }
      out += '}';
      return;
    }
    default:  // binary and discarded values: never read from JSON text
      out += libraryDump(value);
      return;
  }
}

std::string dumpJson(const Json& value) {
  std::string out;
  appendJson(out, value);
  return out;
}

void appendJsonString(std::string& out, std::string_view text) {
  if (!appendValidJsonString(out, text)) out += libraryDump(Json(text));
}

void appendJsonFloat(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
  } else if (value == std::trunc(value) && std::abs(value) < 1e9 && !std::signbit(value)) {
    // The library's form of small whole numbers: the digits and ".0".
    appendInteger(out, static_cast<long long>(value));
    out += ".0";
  } else {
    out += libraryDump(Json(value));
  }
}

}  // namespace corvane
