/*
 * Turns reply values into HTTP/1.1 bytes and sends them over a socket. textReply and jsonReply
 * fill a Reply with its body and content type. writeReply has responseHead build the head around
 * the body's length, then hands the bytes to writeAll, which repeats sends until nothing is left.
 */
#include "http/reply.h"

namespace corvane {

namespace {

constexpr std::size_t smallAnswerBytes = 65536;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

}  // namespace

Reply textReply(int status, std::string body) {
  return Reply{status, std::string(textPlain), std::move(body), {}};
}

Reply jsonReply(const Json& value, int status) {
  return Reply{status, std::string(applicationJson), dumpJson(value), {}};
}

std::string responseHead(int status, std::string_view contentType, std::size_t bodyLength,
                         std::string_view extraHeaders) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += reasonPhrase(status);
  head += "\r\ncontent-type: ";
  head += contentType;
  head += "\r\ncache-control: no-store\r\nx-content-type-options: nosniff\r\n";
  // Inserted as it stands: extra lines must bring their own CRLF, or content-length would run on
  // into the last of them.
  head += extraHeaders;
  head += "content-length: ";
  head += std::to_string(bodyLength);
  head += "\r\nconnection: close\r\n\r\n";
  return head;
}

bool writeAll(platform::Socket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    auto sent = socket.send(bytes);
    if (!sent || *sent == 0) return false;
    // A send may take only part: if 300 of 1000 bytes go out, the next round offers the remaining
    // 700.
    bytes.remove_prefix(*sent);
  }
  return true;
}

bool writeReply(platform::Socket& socket, const Reply& reply) {
  std::string head =
      responseHead(reply.status, reply.contentType, reply.body.size(), reply.extraHeaders);
  // A small answer leaves in one send, so the body never waits behind the head for an ACK.
  if (reply.body.size() <= smallAnswerBytes) {
    head.append(reply.body);
    return writeAll(socket, head);
  }
  // A larger body is sent from where it lies instead of being copied, and not at all once the head
  // has failed.
  return writeAll(socket, head) && writeAll(socket, reply.body);
}

}  // namespace corvane
