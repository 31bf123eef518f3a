/*
 * Sends requests to the local server and accepts only a reply that ended with the connection
 * closed. Both public functions go through exchange, which applies the limits on time and size.
 * postJson relies on serverProvesToken having succeeded first for the same server, since its
 * request carries the token.
 */
#include "server_calls.h"

#include "http/loopback_client.h"
#include "util/proof.h"

namespace corvane::hook {

namespace {

// The server's answers to the proof, hello and progress are small; anything longer is not one.
constexpr std::size_t maxReplyBytes = 1 << 20;

std::optional<std::string> exchange(std::uint16_t port, std::string_view request,
                                    std::chrono::steady_clock::time_point deadline) {
  // Each wait after the connection is bounded by the run's deadline, well within the hour.
  std::optional<LoopbackAnswer> answer = exchangeOverLoopback(port, request,
                                                              {.connect = connectLimit,
                                                               .wait = std::chrono::hours(1),
                                                               .deadline = deadline,
                                                               .answerBytes = maxReplyBytes});
  // Bytes from a connection not yet closed may be cut short, so they are dropped and count as no
  // answer.
  if (!answer || !answer->closed) return std::nullopt;
  return std::move(answer->bytes);
}

}  // namespace

bool serverProvesToken(const LiveServer& server, std::chrono::steady_clock::time_point deadline) {
  // A new nonce for each call ties the reply to this request; no reply counts as no proof.
  std::string nonce = makeProofNonce();
  std::optional<std::string> raw =
      exchange(server.port, proofRequest(server.port, nonce), deadline);
  return raw && answerProvesToken(*raw, server.token, nonce);
}

std::optional<HttpReply> postJson(const LiveServer& server, std::string_view path,
                                  std::string_view body,
                                  std::chrono::steady_clock::time_point deadline) {
  // The length counts the body's bytes, and "connection: close" asks the server for the close that
  // exchange needs before it accepts a reply.
  std::string request =
      "POST " + std::string(path) + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(server.port) +
      "\r\nx-corvane-token: " + server.token +
      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\nconnection: close\r\n\r\n";
  request += body;
  std::optional<std::string> raw = exchange(server.port, request, deadline);
  return raw ? parseHttpReply(*raw) : std::nullopt;
}

}  // namespace corvane::hook
