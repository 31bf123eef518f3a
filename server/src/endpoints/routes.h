// The route table and the reading, routing and answering of one connection: every accepted
// connection goes through here.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "http/guard.h"
#include "http/http.h"
#include "service/server_state.h"

namespace corvane {

// Handlers of JSON routes: the body has been parsed and the token checked.
using JsonHandler = Reply (*)(ServerState&, const Json& body);
// Handlers of the other routes get the whole request.
using RequestHandler = Reply (*)(ServerState&, const HttpRequest&);
// The event stream takes the connection over: it owns the socket from then on.
using StreamHandler = void (*)(ServerState&, platform::Socket, const HttpRequest&);

struct Route {
  std::string_view method;
  std::string_view path;
  TokenSource token;
  JsonHandler json = nullptr;
  RequestHandler request = nullptr;
  StreamHandler stream = nullptr;
};

const Route* findRoute(std::string_view method, std::string_view path);

// The guard's decision on a request's head, before any of its body is read: the host, origin
// and size checks, then the route, then its token. The route that is to answer it, or the
// refusal.
std::variant<Refusal, const Route*> admitRequest(const ServerState& state, const HttpRequest& head);

// The answer to a request admitted to `route`, its body read: a reply (400 "bad body" for a JSON
// route whose body is no JSON document, or what the handler gave), or the handler that takes
// the connection over.
std::variant<Reply, StreamHandler> answerRequest(ServerState& state, const Route& route,
                                                 const HttpRequest& request)
    EXCLUDES(state.registryLock);

// Both of the above for a request read whole.
std::variant<Reply, StreamHandler> routeRequest(ServerState& state, const HttpRequest& request)
    EXCLUDES(state.registryLock);

// What `produce` gives, or 500 "internal error" when it throws: an unexpected failure in one
// request never ends the server.
Reply replyOrInternalError(const std::function<Reply()>& produce);

// Reads one request, routes it, writes the reply and closes the connection (unless a stream took
// it over). A request the guard refuses on its head is answered and closed without its body
// being read. `received` holds bytes already taken from the socket, read before its own.
// `readingEnded`, when given, is called as soon as the reading is over, before the socket is
// closed or handed on.
void handleConnection(ServerState& state, platform::Socket socket, std::string_view received = {},
                      const std::function<void()>& readingEnded = {}) EXCLUDES(state.registryLock);

}  // namespace corvane
