/*
 * Decides from a request's head whether it may go on: checkHostOriginSize() gives the first
 * refusal that applies, which refusalReply() turns into a reply, and tokenCandidate() finds the
 * token that tokenMatches() compares.
 */
#include "http/guard.h"

namespace corvane {

std::optional<std::string> tokenCandidate(const HttpRequest& request, TokenSource source) {
  const std::string* header = request.header(tokenHeader);
  switch (source) {
    case TokenSource::none:
      return std::nullopt;
    case TokenSource::header:
      if (header) return *header;
      return std::nullopt;
    case TokenSource::headerElseQuery:
      // A header that is present wins even when its value is empty or wrong; the query is read
      // only when there is no header.
      if (header) return *header;
      return queryParam(request.query, tokenParameter);
    case TokenSource::queryOnly:
      return queryParam(request.query, tokenParameter);
  }
  return std::nullopt;
}

bool tokenMatches(std::string_view serverToken, const std::string* candidate) {
  std::string_view given = candidate ? std::string_view(*candidate) : std::string_view{};
  if (given.size() != serverToken.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // Differences are gathered instead of returning at the first one, so the time taken does not
    // tell how many leading characters were right.
    difference |= static_cast<unsigned char>(given[i] ^ serverToken[i]);
  }
  return difference == 0;
}

std::optional<Refusal> checkHostOriginSize(const HttpRequest& request, std::uint16_t port) {
  std::string portText = std::to_string(port);
  const std::string* host = request.header("host");
  if (!host || (*host != "127.0.0.1:" + portText && *host != "localhost:" + portText)) {
    return Refusal{403, "bad host"};
  }
  if (const std::string* origin = request.header("origin");
      origin && *origin != "http://" + *host) {
    return Refusal{403, "bad origin"};
  }
  // No transfer coding is implemented: reading such a body by its Content-Length, or as empty,
  // would take its bytes for something they are not.
  if (request.transferEncoded) return Refusal{501, "transfer encoding not supported"};
  if (request.tooLarge) return Refusal{413, "too large"};
  return std::nullopt;
}

Reply refusalReply(const Refusal& refusal) {
  return textReply(refusal.status, std::string(refusal.body));
}

}  // namespace corvane
