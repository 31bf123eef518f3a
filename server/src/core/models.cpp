/*
 * Answers 404 whatever the request or the state holds.
 */
#include "core/models.h"

namespace corvane {

void handleModels(ServerState&, platform::Socket& socket, HttpRequest&) {
  sendResponse(socket, 404, "not found");
}

}  // namespace corvane
