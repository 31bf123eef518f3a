/*
 * Takes the status from the fixed place after the prefix and everything after the first blank line
 * as body, without looking at any header.
 */
#include "util/http_reply.h"

namespace corvane {

std::optional<HttpReply> parseHttpReply(std::string_view raw) {
  constexpr std::string_view prefix = "HTTP/1.1 ";
  if (raw.substr(0, prefix.size()) != prefix || raw.size() < prefix.size() + 3) return std::nullopt;
  int status = 0;
  for (char c : raw.substr(prefix.size(), 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return std::nullopt;
  // The body is not decoded: chunked framing would stay in it.
  return HttpReply{status, std::string(raw.substr(headEnd + 4))};
}

}  // namespace corvane
