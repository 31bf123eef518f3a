/*
 * Both halves of a challenge and response over a shared token. A nonce is drawn, travels in the
 * query of a plain HTTP request, and is answered with a keyed hash that the asking side computes
 * again and compares. The token enters only the hash and never the request text, and the same
 * nonce string has to reach both the request and the check.
 */
#include "util/proof.h"

#include <random>

#include "util/hmac.h"
#include "util/http_reply.h"
#include "util/json.h"

namespace corvane {

bool isProofNonce(std::string_view nonce) {
  if (nonce.size() != proofNonceChars) return false;
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string makeProofNonce() {
  // The system's random source (getrandom on Linux, RtlGenRandom with mingw), not a seeded engine.
  std::random_device source;
  Sha256Digest bytes{};
  for (std::size_t i = 0; i < proofNonceChars / 2; i += 4) {
    std::uint32_t word = source();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // Only the first 16 bytes were filled, four from each 32-bit word, so the digits of the
  // untouched zero bytes are cut off here.
  return lowercaseHex(bytes).substr(0, proofNonceChars);
}

std::string serverProof(std::string_view token, std::string_view nonce) {
  std::string message(proofMessagePrefix);
  message += nonce;
  return lowercaseHex(hmacSha256(token, message));
}

std::string proofRequest(std::uint16_t port, std::string_view nonce) {
  std::string request = "GET ";
  request += proofPath;
  request += "?";
  request += proofNonceParameter;
  request += "=";
  request += nonce;
  request +=
      " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\nconnection: close\r\n\r\n";
  return request;
}

bool answerProvesToken(std::string_view rawAnswer, std::string_view token, std::string_view nonce) {
  std::optional<HttpReply> reply = parseHttpReply(rawAnswer);
  // A failed parse, another status or a "proof" that is no string ends in false before any hash is
  // computed.
  if (!reply || reply->status != 200) return false;
  std::optional<Json> body = parseJson(reply->body);
  const Json* proof = body ? member(*body, "proof") : nullptr;
  if (!proof || !proof->is_string()) return false;
  return equalInConstantTime(proof->get_ref<const std::string&>(), serverProof(token, nonce));
}

}  // namespace corvane
