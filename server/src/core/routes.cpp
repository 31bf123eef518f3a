/*
 * Takes an accepted connection from request to answer. handleConnection reads the request, applies
 * the host, origin and size checks, looks up method and path in the route table, checks the token
 * where the row asks for one, and parses the body for JSON routes before calling the handler. The
 * first step that fails ends the request, so a handler runs only after the checks for its route
 * have passed. The quit, health and page handlers live here too.
 */
#include "core/routes.h"

#include <array>
#include <thread>

#include "core/event_stream.h"
#include "core/files.h"
#include "core/models.h"
#include "core/upload.h"
#include "registry/deliver.h"
#include "registry/hello.h"
#include "registry/ops.h"
#include "registry/progress.h"
#include "registry/state_route.h"

namespace corvane {

namespace {

// Inline scripts and styles, data: images and calls to the page's own origin are allowed. Other
// loads fall back to 'none', so an external script or font in the page would be blocked.
constexpr std::string_view contentSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

void handleQuit(ServerState&, platform::Socket& socket, HttpRequest&) {
  sendResponse(socket, 204, "");
  // The exit waits 50 ms on its own thread, so this handler can return and the 204 can leave
  // before the process ends.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::exitProcess(0);
  }).detach();
}

void handleHealth(ServerState&, platform::Socket& socket, HttpRequest&) {
  sendJson(socket, Json{{"ok", true}, {"standalone", false}});
}

void handlePage(ServerState& state, platform::Socket& socket, HttpRequest&) {
  // Read anew on every request; a missing or unreadable page is served empty.
  std::string page = readWholeFile(state.serverDir / "editor.html").value_or("");
  if (!writeAll(socket, pageHead(page.size()))) return;
  writeAll(socket, page);
}

// Each row sets exactly one of json and raw. handleConnection calls raw without a null check when
// json is null, so a row with neither would call a null pointer.
constexpr std::array routeTable{
    Route{"POST", "/api/hello", TokenSource::header, handleHello},
    Route{"POST", "/api/deliver", TokenSource::header, handleDeliver},
    Route{"POST", "/api/progress", TokenSource::header, handleProgress},
    Route{"POST", "/api/op", TokenSource::header, handleOp},
    Route{"POST", "/api/agy", TokenSource::header, handleAgy},
    Route{"POST", "/api/state", TokenSource::header, handleStatePost},
    Route{"POST", "/api/quit", TokenSource::header, nullptr, handleQuit},
    Route{"POST", "/api/upload", TokenSource::header, nullptr, handleUpload},
    Route{"GET", "/api/state", TokenSource::headerElseQuery, nullptr, handleStateGet},
    Route{"GET", "/api/events", TokenSource::queryOnly, nullptr, handleEvents},
    Route{"GET", "/api/models", TokenSource::headerElseQuery, nullptr, handleModels},
    Route{"GET", "/api/health", TokenSource::none, nullptr, handleHealth},
    Route{"GET", "/", TokenSource::none, nullptr, handlePage},
};

// With headerElseQuery a header that is present wins even when its token is wrong; the query is
// read only when the header is absent. queryOnly ignores the header.
std::optional<std::string> tokenCandidate(const HttpRequest& request, TokenSource source) {
  const std::string* header = request.header("x-corvane-token");
  switch (source) {
    case TokenSource::none:
      return std::nullopt;
    case TokenSource::header:
      if (header) return *header;
      return std::nullopt;
    case TokenSource::headerElseQuery:
      if (header) return *header;
      return queryParam(request.query, "t");
    case TokenSource::queryOnly:
      return queryParam(request.query, "t");
  }
  return std::nullopt;
}

}  // namespace

// Both parts must match exactly, so POST /api/models finds nothing, just like an unknown path. The
// pointer leads into the static table and stays valid.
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
    // Differing bits are collected and never cleared: 'b' against 'c' leaves 1, whatever the later
    // bytes hold.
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
  if (const std::string* origin = request.header("origin"); origin && *origin != "http://" + *host) {
    return Refusal{403, "bad origin"};
  }
  if (request.tooLarge) return Refusal{413, "too large"};
  return std::nullopt;
}

void handleConnection(ServerState& state, platform::Socket socket) {
  std::optional<HttpRequest> request = readRequest(socket);
  if (!request) return;
  if (auto refusal = checkHostOriginSize(*request, state.port)) {
    sendResponse(socket, refusal->status, refusal->body);
    return;
  }
  const Route* route = findRoute(request->method, request->path);
  if (!route) {
    sendResponse(socket, 404, "not found");
    return;
  }
  if (route->token != TokenSource::none) {
    std::optional<std::string> candidate = tokenCandidate(*request, route->token);
    if (!tokenMatches(state.token, candidate ? &*candidate : nullptr)) {
      sendResponse(socket, 401, "bad token");
      return;
    }
  }
  // Parsing comes after the token check, so a request with a bad token gets 401 even when its body
  // is malformed too.
  if (route->json) {
    std::optional<Json> body = parseJson(request->body);
    if (!body) {
      sendResponse(socket, 400, "bad body");
      return;
    }
    route->json(state, socket, request->path, *body);
    return;
  }
  route->raw(state, socket, *request);
}

std::string pageHead(std::size_t bodyLength) {
  std::string head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: "
      "no-store\r\nx-content-type-options: nosniff\r\nreferrer-policy: no-referrer\r\n"
      "x-frame-options: DENY\r\ncontent-security-policy: ";
  head += contentSecurityPolicy;
  head += "\r\ncontent-length: ";
  head += std::to_string(bodyLength);
  head += "\r\nconnection: close\r\n\r\n";
  return head;
}

}  // namespace corvane
