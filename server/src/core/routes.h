// The request guard and the route table: every accepted connection goes through here.
#pragma once

#include <optional>
#include <string_view>

#include "core/http.h"
#include "core/server_state.h"

namespace corvane {

// Handlers of JSON routes: the body has been parsed and the token checked; they answer themselves.
using JsonHandler = void (*)(ServerState&, platform::Socket&, std::string_view path,
                             const Json& body);
// Handlers of the other routes get the whole request; the event stream may keep the socket.
using RawHandler = void (*)(ServerState&, platform::Socket&, HttpRequest&);

enum class TokenSource { none, header, headerElseQuery, queryOnly };

struct Route {
  std::string_view method;
  std::string_view path;
  TokenSource token;
  JsonHandler json = nullptr;
  RawHandler raw = nullptr;
};

const Route* findRoute(std::string_view method, std::string_view path);

// Constant-time comparison with the server token; an absent candidate never matches.
bool tokenMatches(std::string_view serverToken, const std::string* candidate);

// The fixed refusal the guard gives a request before routing, or nothing when it passes the host,
// origin and size checks.
struct Refusal {
  int status;
  std::string_view body;
};
std::optional<Refusal> checkHostOriginSize(const HttpRequest& request, std::uint16_t port);

// Reads one request, guards it, routes it and closes the connection (unless a handler kept it).
void handleConnection(ServerState& state, platform::Socket socket) EXCLUDES(state.registryLock);

// The page's header block for a body of the given length.
std::string pageHead(std::size_t bodyLength);

}  // namespace corvane
