// The request guard: what decides on a request's head before any route sees it. Only this
// machine's pages and programs get in: the Host must name this server on the loopback, an Origin
// must be this server's own, and routes that need the token find it where they look for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/reply.h"

namespace corvane {

// Where a request carries the token: this header, or (for the page's own requests) this query
// parameter.
inline constexpr std::string_view tokenHeader = "x-corvane-token";
inline constexpr std::string_view tokenParameter = "t";

enum class TokenSource { none, header, headerElseQuery, queryOnly };

// The token the request offers where `source` says to look, or nothing.
std::optional<std::string> tokenCandidate(const HttpRequest& request, TokenSource source);

// Constant-time comparison with the server token; an absent candidate never matches.
bool tokenMatches(std::string_view serverToken, const std::string* candidate);

// The fixed refusal the guard gives a request before routing, or nothing when it passes the host,
// origin, transfer-encoding and size checks.
struct Refusal {
  int status;
  std::string_view body;
};
std::optional<Refusal> checkHostOriginSize(const HttpRequest& request, std::uint16_t port);

Reply refusalReply(const Refusal& refusal);

}  // namespace corvane
