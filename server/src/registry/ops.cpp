/*
 * Answers each operation with 404, whatever its body holds.
 */
#include "registry/ops.h"

#include "core/http.h"

namespace corvane {

void handleOp(ServerState&, platform::Socket& socket, std::string_view, const Json&) {
  sendResponse(socket, 404, "not found");
}

}  // namespace corvane
