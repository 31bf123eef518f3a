// SHA-256 and HMAC-SHA256 (FIPS 180-4, RFC 2104) over byte strings: the proof by which a client
// knows that the server it reached holds the token, without sending the token first.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view message);
Sha256Digest hmacSha256(std::string_view key, std::string_view message);

// The digest as 64 lowercase hexadecimal digits.
std::string lowercaseHex(const Sha256Digest& digest);

// Whether two texts are equal, in a time that depends on their lengths only.
bool equalInConstantTime(std::string_view a, std::string_view b);

}  // namespace corvane
