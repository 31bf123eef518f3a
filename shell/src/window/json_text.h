// Reading of the small JSON files the shell looks at (window.json, live.json).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::shell {

// One JSON document. Text that is not valid UTF-8, starts with a byte-order mark or has anything
// but white space after the document is not JSON.
std::optional<nlohmann::json> parseJsonText(std::string_view text);

// A JSON integer written without sign, fraction or exponent.
std::optional<std::uint64_t> unsignedInteger(const nlohmann::json& value);
// A JSON integer (no fraction or exponent) that fits in signed 64 bits.
std::optional<std::int64_t> signedInteger(const nlohmann::json& value);

}  // namespace corvane::shell
