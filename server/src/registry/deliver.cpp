/*
 * Answers both kinds of request with 404, reading neither the path nor the body and changing no
 * state.
 */
#include "registry/deliver.h"

#include "core/http.h"

namespace corvane {

void handleDeliver(ServerState&, platform::Socket& socket, std::string_view, const Json&) {
  sendResponse(socket, 404, "not found");
}

void handleAgy(ServerState&, platform::Socket& socket, std::string_view, const Json&) {
  sendResponse(socket, 404, "not found");
}

}  // namespace corvane
