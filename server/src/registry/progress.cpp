/*
 * Answers each report with 404 and leaves the server state untouched.
 */
#include "registry/progress.h"

#include "core/http.h"

namespace corvane {

void handleProgress(ServerState&, platform::Socket& socket, std::string_view, const Json&) {
  sendResponse(socket, 404, "not found");
}

}  // namespace corvane
