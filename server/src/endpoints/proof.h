// GET /api/proof?n=NONCE, asked without the token: the server shows that it holds the token by
// answering {"proof": HMAC-SHA256(token, "corvane-proof:" + NONCE)} in lowercase hexadecimal.
// Clients ask it before they send the token to whatever listens on the port live.json names.
#pragma once

#include "http/http.h"
#include "service/server_state.h"

namespace corvane {

// 200 with the proof; 400 "bad nonce" unless n is exactly 32 lowercase hexadecimal digits.
Reply handleProof(ServerState& state, const HttpRequest& request);

}  // namespace corvane
