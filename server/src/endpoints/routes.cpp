#include "endpoints/routes.h"

#include <array>
#include <thread>

#include "endpoints/deliver.h"
#include "endpoints/event_stream.h"
#include "endpoints/hello.h"
#include "endpoints/models.h"
#include "endpoints/ops.h"
#include "endpoints/progress.h"
#include "endpoints/state_route.h"
#include "endpoints/upload.h"
#include "platform/files.h"

namespace corvane {

namespace {

// Where a request carries the token: this header, or (for the page's own requests) this query
// parameter.
constexpr std::string_view tokenHeader = "x-corvane-token";
constexpr std::string_view tokenParameter = "t";

void exitSoon() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::exitProcess(0);
  }).detach();
}

Reply handleQuit(ServerState&, const HttpRequest&) {
  // The answer leaves well within the pause before the exit.
  exitSoon();
  return textReply(204);
}

Reply handleHealth(ServerState&, const HttpRequest&) {
  return jsonReply(Json{{"ok", true}, {"standalone", false}});
}

Reply handlePage(ServerState& state, const HttpRequest&) {
  // Read anew on every request; a missing or unreadable page is served empty.
  return Reply{200, std::string(textHtml),
               readWholeFile(state.serverDir / "editor.html").value_or(""), pageHeaders};
}

constexpr std::array routeTable{
    Route{"POST", "/api/hello", TokenSource::header, handleHello},
    Route{"POST", "/api/deliver", TokenSource::header, handleDeliver},
    Route{"POST", "/api/progress", TokenSource::header, handleProgress},
    Route{"POST", "/api/op", TokenSource::header, handleOp},
    Route{"POST", "/api/agy", TokenSource::header, handleAgy},
    Route{"POST", "/api/state", TokenSource::header, handleStatePost},
    Route{"POST", "/api/quit", TokenSource::header, nullptr, handleQuit},
    Route{uploadMethod, uploadPath, TokenSource::header, nullptr, handleUpload},
    Route{"GET", "/api/state", TokenSource::headerElseQuery, nullptr, handleStateGet},
    Route{"GET", "/api/events", TokenSource::queryOnly, nullptr, nullptr, handleEvents},
    Route{"GET", "/api/models", TokenSource::headerElseQuery, nullptr, handleModels},
    Route{"GET", "/api/health", TokenSource::none, nullptr, handleHealth},
    Route{"GET", "/", TokenSource::none, nullptr, handlePage},
};

std::optional<std::string> tokenCandidate(const HttpRequest& request, TokenSource source) {
  const std::string* header = request.header(tokenHeader);
  switch (source) {
    case TokenSource::none:
      return std::nullopt;
    case TokenSource::header:
      if (header) return *header;
      return std::nullopt;
    case TokenSource::headerElseQuery:
      if (header) return *header;
      return queryParam(request.query, tokenParameter);
    case TokenSource::queryOnly:
      return queryParam(request.query, tokenParameter);
  }
  return std::nullopt;
}

Reply refusalReply(const Refusal& refusal) {
  return textReply(refusal.status, std::string(refusal.body));
}

}  // namespace

const Route* findRoute(std::string_view method, std::string_view path) {
  for (const Route& route : routeTable) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

bool tokenMatches(std::string_view serverToken, const std::string* candidate) {
  std::string_view given = candidate ? std::string_view(*candidate) : std::string_view{};
  if (given.size() != serverToken.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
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
  if (request.tooLarge) return Refusal{413, "too large"};
  return std::nullopt;
}

std::variant<Refusal, const Route*> admitRequest(const ServerState& state,
                                                 const HttpRequest& head) {
  if (auto refusal = checkHostOriginSize(head, state.port)) return *refusal;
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

void handleConnection(ServerState& state, platform::Socket socket,
                      const std::function<void()>& readingEnded) {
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
      SocketByteSource source(socket);
      RequestReader reader(source);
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

const std::string_view pageHeaders =
    "referrer-policy: no-referrer\r\nx-frame-options: DENY\r\ncontent-security-policy: "
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\n";

}  // namespace corvane
