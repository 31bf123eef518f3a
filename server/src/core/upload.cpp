#include "core/upload.h"

namespace corvane {

void handleUpload(ServerState&, platform::Socket& socket, HttpRequest&) {
  sendResponse(socket, 404, "not found");
}

}  // namespace corvane
