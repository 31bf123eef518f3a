// The proof that the server listening on the port live.json names is the one that wrote it:
// GET /api/proof?n=NONCE, asked without the token, is answered {"proof":"<64 hex>"}, the
// HMAC-SHA256 of "corvane-proof:" + NONCE keyed with the token. A client makes a fresh nonce for
// each check and sends the token only to a listener whose proof matches its own. Any other
// listener (one left on a stale port, another account's) learns nothing of the token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

inline constexpr std::string_view proofPath = "/api/proof";
inline constexpr std::string_view proofNonceParameter = "n";
// 16 random bytes as lowercase hexadecimal digits.
inline constexpr std::size_t proofNonceChars = 32;
inline constexpr std::string_view proofMessagePrefix = "corvane-proof:";

// Exactly proofNonceChars lowercase hexadecimal digits.
bool isProofNonce(std::string_view nonce);

// A fresh nonce from the system's random source.
std::string makeProofNonce();

// The proof for a nonce: 64 lowercase hexadecimal digits.
std::string serverProof(std::string_view token, std::string_view nonce);

// The whole request that asks the server on 127.0.0.1:port for its proof, closing after it.
std::string proofRequest(std::uint16_t port, std::string_view nonce);

// Whether a complete raw answer to proofRequest proves the token: status 200 and a JSON object
// whose "proof" equals serverProof(token, nonce) (compared in constant time).
bool answerProvesToken(std::string_view rawAnswer, std::string_view token, std::string_view nonce);

}  // namespace corvane
