/*
 * Takes a connection from its first bytes to its reply: the head is read and admitted, then the
 * body is read, and the route's handler produces the answer. handleConnection runs these steps on
 * a socket, and routeRequest runs admission and answering on a request already in memory. A stream
 * handler is returned rather than called, so that the socket can be moved to it. Exceptions while
 * answering become a 500, while those in reading, writing or streaming just close the connection.
 */
#include "endpoints/routes.h"

#include <array>

#include "endpoints/answer.h"
#include "endpoints/deliver.h"
#include "endpoints/event_stream.h"
#include "endpoints/find.h"
#include "endpoints/hello.h"
#include "endpoints/lifecycle.h"
#include "endpoints/models.h"
#include "endpoints/ops.h"
#include "endpoints/page.h"
#include "endpoints/progress.h"
#include "endpoints/proof.h"
#include "endpoints/state_route.h"
#include "endpoints/upload.h"
#include "endpoints/wait.h"
#include "util/proof.h"

namespace corvane {

namespace {

// The handlers are positional, in the order json, request, stream, with nullptr skipping a kind.
// Each row sets exactly one of them, which answerRequest relies on: it calls the request handler
// without a check once the other two are null.
constexpr std::array routeTable{
    Route{"POST", "/api/hello", TokenSource::header, handleHello},
    Route{"POST", "/api/deliver", TokenSource::header, handleDeliver},
    Route{"POST", "/api/progress", TokenSource::header, handleProgress},
    Route{"POST", "/api/wait", TokenSource::header, handleWait},
    Route{"POST", "/api/op", TokenSource::header, handleOp},
    Route{"POST", "/api/ask", TokenSource::header, nullptr, nullptr, handleAsk},
    Route{"POST", "/api/answer", TokenSource::header, handleAnswer},
    Route{"POST", "/api/agy", TokenSource::header, handleAgy},
    Route{"POST", "/api/state", TokenSource::header, handleStatePost},
    Route{"POST", "/api/quit", TokenSource::header, nullptr, handleQuit},
    Route{uploadMethod, uploadPath, TokenSource::header, nullptr, handleUpload},
    Route{"GET", "/api/state", TokenSource::headerElseQuery, nullptr, handleStateGet},
    Route{"GET", "/api/events", TokenSource::queryOnly, nullptr, nullptr, handleEvents},
    Route{"GET", "/api/models", TokenSource::headerElseQuery, nullptr, handleModels},
    Route{"GET", "/api/find", TokenSource::headerElseQuery, nullptr, handleFind},
    Route{"GET", "/api/health", TokenSource::none, nullptr, handleHealth},
    Route{"GET", proofPath, TokenSource::none, nullptr, handleProof},
    Route{"GET", "/", TokenSource::none, nullptr, handlePage},
};

}  // namespace

// Both strings must match exactly, so GET /api/hello finds nothing and becomes a 404. The pointer
// leads into the constant table and stays valid.
const Route* findRoute(std::string_view method, std::string_view path) {
  for (const Route& route : routeTable) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

std::variant<Refusal, const Route*> admitRequest(const ServerState& state,
                                                 const HttpRequest& head) {
  if (auto refusal = checkHostOriginSize(head, state.port)) return *refusal;
  // Looked up before the token is checked, as the route says where the token may come from; an
  // unknown path gives 404 even without a token.
  const Route* route = findRoute(head.method, head.path);
  if (!route) return Refusal{404, "not found"};
  if (route->token != TokenSource::none) {
    std::optional<std::string> candidate = tokenCandidate(head, route->token);
    if (!tokenMatches(state.token, candidate ? &*candidate : nullptr)) {
      return Refusal{401, "bad token"};
    }
  }
  return route;
}

std::variant<Reply, StreamHandler> answerRequest(ServerState& state, const Route& route,
                                                 const HttpRequest& request) {
  if (route.stream) return route.stream;
  if (route.json) {
    std::optional<Json> body = parseJson(request.body);
    if (!body) return textReply(400, "bad body");
    return route.json(state, *body);
  }
  return route.request(state, request);
}

std::variant<Reply, StreamHandler> routeRequest(ServerState& state, const HttpRequest& request) {
  std::variant<Refusal, const Route*> admitted = admitRequest(state, request);
  if (auto* refusal = std::get_if<Refusal>(&admitted)) {
    return refusalReply(*refusal);
  }
  return answerRequest(state, *std::get<const Route*>(admitted), request);
}

Reply replyOrInternalError(const std::function<Reply()>& produce) {
  try {
    return produce();
  } catch (...) {
    return textReply(500, "internal error");
  }
}

void handleConnection(ServerState& state, platform::Socket socket, std::string_view received,
                      const std::function<void()>& readingEnded) {
  // Its destructor notifies on every way out of the block below: a finished read, an early return
  // or an exception. The callback must not throw, as an exception leaving this destructor ends the
  // process.
  struct ReadingEnded {
    const std::function<void()>& notify;
    ~ReadingEnded() {
      if (notify) notify();
    }
  };
  try {
    std::optional<HttpRequest> request;
    std::variant<Refusal, const Route*> admitted;
    {
      ReadingEnded ended{readingEnded};
      SocketByteSource source(socket, received);
      RequestReader reader(source, state.clock);
      request = reader.readHead();
      if (!request) return;
      // The guard decides on the head: a client without the token, or a page of another site,
      // never gets the server to read and hold a body.
      admitted = admitRequest(state, *request);
      if (std::holds_alternative<const Route*>(admitted) && !reader.readBody(*request)) return;
    }
    if (auto* refusal = std::get_if<Refusal>(&admitted)) {
      // The body, if one follows, is left unread; closing the connection ends it.
      writeReply(socket, refusalReply(*refusal));
      return;
    }
    StreamHandler stream = nullptr;
    Reply reply = replyOrInternalError([&] {
      std::variant<Reply, StreamHandler> answered =
          answerRequest(state, *std::get<const Route*>(admitted), *request);
      // The handler is carried out of the lambda in `stream`, and the empty reply is only a filler
      // that is not written. Streaming then runs outside replyOrInternalError, so a failure in it
      // does not lead to a 500 on a socket already moved away.
      if (auto* handler = std::get_if<StreamHandler>(&answered)) {
        stream = *handler;
        return Reply{};
      }
      return std::get<Reply>(std::move(answered));
    });
    if (stream) {
      stream(state, std::move(socket), *request);
      return;
    }
    writeReply(socket, reply);
  } catch (...) {
    // A failure while reading or streaming: the connection is closed, the server goes on.
  }
}

}  // namespace corvane
