/*
 * Serves editor.html with headers that allow inline script and style, data images and requests to
 * its own origin, and forbid framing.
 */
#include "endpoints/page.h"

#include "util/file_read.h"

namespace corvane {

// Each header carries its own line ending, the last one included.
const std::string_view pageHeaders =
    "referrer-policy: no-referrer\r\nx-frame-options: DENY\r\ncontent-security-policy: "
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'\r\n";

Reply handlePage(ServerState& state, const HttpRequest&) {
  return Reply{200, std::string(textHtml),
               readWholeFile(state.serverDir / "editor.html").value_or(""), pageHeaders};
}

}  // namespace corvane
