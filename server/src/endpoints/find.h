// GET /api/find?q=WORDS: the chats whose conversation holds every word of the query, from the
// index of the chats' texts (service/chat_text_index.h), so the answer never waits for a
// transcript. {"ok":true,"chats":[ids]}; 400 without "q" or with one longer than
// searchQueryChars.
#pragma once

#include "http/http.h"
#include "service/server_state.h"

namespace corvane {

Reply handleFind(ServerState& state, const HttpRequest& request);

}  // namespace corvane
