// The one place where JSON text is read and written. Objects keep their keys in ascending byte
// order, output is compact UTF-8, floats are written with a fraction (3.0) and as null when they
// are not finite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

using Json = nlohmann::json;

// Deeper nesting than this is refused, so that writing or destroying a value can never exhaust
// the stack.
inline constexpr std::size_t maxJsonDepth = 512;

// One JSON document, white space around it allowed. Text that is not valid UTF-8, starts with a
// byte-order mark, holds anything after the document or nests too deeply is not JSON.
std::optional<Json> parseJson(std::string_view text);
// Whether the text nests arrays and objects deeper than maxJsonDepth, counted outside strings
// (one of the reasons parseJson refuses a text, judged on the whole of it).
bool nestsTooDeeply(std::string_view text);

// Exactly what the library writes in its compact form with invalid UTF-8 replaced by U+FFFD
// (json_write.cpp does it faster).
std::string dumpJson(const Json& value);
// Appends what dumpJson writes, without a string of its own: for text written in bulk.
void appendJson(std::string& out, const Json& value);

// Append what dumpJson writes for a JSON string, or for a JSON float (null when not finite),
// without building a value first: for text written in bulk.
void appendJsonString(std::string& out, std::string_view text);
void appendJsonFloat(std::string& out, double value);

// A JSON string's first `count` Unicode characters; anything else gives the empty string.
std::string stringPrefix(const Json* value, std::size_t count);
// A JSON string's text (borrowed from the value); empty for anything else.
std::string_view stringText(const Json* value);
// The member of an object, or nothing when `value` is not an object or lacks the key.
const Json* member(const Json& value, std::string_view key);
// A JSON number as a 64-bit float.
std::optional<double> numberValue(const Json* value);
// A JSON integer written without sign, fraction or exponent.
std::optional<std::uint64_t> unsignedInteger(const Json* value);
// A JSON integer (no fraction or exponent) that fits in signed 64 bits.
std::optional<std::int64_t> signedInteger(const Json* value);
// True only for the JSON value true.
bool isTrue(const Json* value);

}  // namespace corvane
