// GET /: the page, served from editor.html in the server folder.
#pragma once

#include <string_view>

#include "http/http.h"
#include "service/server_state.h"

namespace corvane {

// The page's headers beyond the standard ones.
extern const std::string_view pageHeaders;

// Read anew on every request; a missing or unreadable page is served empty.
Reply handlePage(ServerState& state, const HttpRequest& request);

}  // namespace corvane
