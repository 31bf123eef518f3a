// Answers as values: a handler returns a Reply and the connection code writes it. Every answer
// carries the same security headers, a content-length and "connection: close".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "util/json.h"

namespace corvane {

inline constexpr std::string_view textPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view applicationJson = "application/json; charset=utf-8";
inline constexpr std::string_view textHtml = "text/html; charset=utf-8";

struct Reply {
  int status = 200;
  std::string contentType{textPlain};
  std::string body;
  // Header lines ("name: value\r\n") written after the standard ones, before content-length.
  std::string_view extraHeaders;
};

// A text/plain answer; an empty body for 204.
Reply textReply(int status, std::string body = {});
// The value as compact JSON.
Reply jsonReply(const Json& value, int status = 200);

std::string responseHead(int status, std::string_view contentType, std::size_t bodyLength,
                         std::string_view extraHeaders = {});

// Sends the whole buffer; false when a send fails or accepts nothing.
bool writeAll(platform::Socket& socket, std::string_view bytes);

// Writes the reply's head and body; false when the peer did not take it all.
bool writeReply(platform::Socket& socket, const Reply& reply);

}  // namespace corvane
