// The status and body of a complete HTTP/1.1 answer as a loopback client reads it: everything up
// to the end of the stream, the server having closed the connection after its answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane {

struct HttpReply {
  int status = 0;
  std::string body;
};

// Nothing unless the bytes start with "HTTP/1.1 " and three digits and hold the end of a head.
std::optional<HttpReply> parseHttpReply(std::string_view raw);

}  // namespace corvane
