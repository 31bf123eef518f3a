// A minimal HTTP/1.1 client for the server on the loopback interface: one POST per connection,
// answered and closed by the server, every step bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::hook {

inline constexpr std::chrono::milliseconds connectLimit{300};

struct HttpReply {
  int status = 0;
  std::string body;
};

// POSTs a JSON body with the access token. Nothing when the server cannot be reached, the
// deadline passes first, or the answer is not HTTP.
std::optional<HttpReply> postJson(std::uint16_t port, std::string_view token, std::string_view path,
                                  std::string_view body,
                                  std::chrono::steady_clock::time_point deadline);

// The status and body of a complete HTTP/1.1 answer.
std::optional<HttpReply> parseReply(std::string_view raw);

}  // namespace corvane::hook
