/*
 * Makes one HTTP exchange over a fresh loopback connection. postJson works out the time left
 * before the connect and before each send and receive, so the deadline bounds the sum of all
 * waits. The reply ends where the server closes the connection, which the request asks for with
 * "connection: close", and parseReply then splits it into status and body.
 */
#include "loopback_client.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"

namespace corvane::hook {

namespace {

// The server's answers to hello and progress are small; anything longer is not one of them.
constexpr std::size_t maxReplyBytes = 1 << 20;

// Never negative. The cast drops fractions, so with 0.4 ms left this is already 0, which postJson
// takes as a passed deadline.
std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

std::optional<HttpReply> parseReply(std::string_view raw) {
  constexpr std::string_view prefix = "HTTP/1.1 ";
  // Twelve bytes at least: the nine of the prefix and three status digits.
  if (raw.substr(0, prefix.size()) != prefix || raw.size() < prefix.size() + 3) return std::nullopt;
  int status = 0;
  for (char c : raw.substr(prefix.size(), 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::nullopt;
  return HttpReply{status, std::string(raw.substr(headEnd + 4))};
}

std::optional<HttpReply> postJson(std::uint16_t port, std::string_view token, std::string_view path,
                                  std::string_view body,
                                  std::chrono::steady_clock::time_point deadline) {
  std::optional<platform::Socket> socket =
      platform::connectLoopback(port, std::min(connectLimit, remaining(deadline)));
  if (!socket) return std::nullopt;

  std::string request =
      "POST " + std::string(path) + " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
      "\r\nx-corvane-token: " + std::string(token) +
      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\nconnection: close\r\n\r\n";
  request += body;
  std::string_view unsent = request;
  while (!unsent.empty()) {
    auto left = remaining(deadline);
    if (left.count() == 0 || !socket->setSendTimeout(left)) return std::nullopt;
    std::optional<std::size_t> sent = socket->send(unsent);
    if (!sent || *sent == 0) return std::nullopt;
    // A send may take just part of the bytes; the loop offers the rest.
    unsent.remove_prefix(*sent);
  }

  std::string raw;
  std::array<char, 16384> buffer;
  for (;;) {
    auto left = remaining(deadline);
    if (left.count() == 0 || !socket->setReceiveTimeout(left)) return std::nullopt;
    std::optional<std::size_t> received = socket->receive(buffer);
    if (!received) return std::nullopt;
    // Zero bytes mean that the server has closed its side and the reply has ended.
    if (*received == 0) break;
    raw.append(buffer.data(), *received);
    if (raw.size() > maxReplyBytes) return std::nullopt;
  }
  return parseReply(raw);
}

}  // namespace corvane::hook
