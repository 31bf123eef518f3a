// The connector's calls to the Corvane server over loopback, each answered and closed by the
// server, every step bounded by the run's deadline. The token goes only to a listener that has
// first proved it holds the token (util/proof.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "live_server.h"
#include "util/http_reply.h"

namespace corvane::hook {

inline constexpr std::chrono::milliseconds connectLimit{300};

// Whether the listener on the server's port answers GET /api/proof for a fresh nonce with the
// proof of the server's token. No token is sent.
bool serverProvesToken(const LiveServer& server, std::chrono::steady_clock::time_point deadline);

// POSTs a JSON body with the access token. Nothing when the server cannot be reached, the
// deadline passes first, or the answer is not a whole HTTP answer.
std::optional<HttpReply> postJson(const LiveServer& server, std::string_view path,
                                  std::string_view body,
                                  std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::hook
