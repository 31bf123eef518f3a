// POST /api/deliver (queue a run for an agent) and POST /api/agy (prompt an Antigravity chat).
#pragma once

#include <optional>
#include <string>

#include "core/server_state.h"

namespace corvane {

void handleDeliver(ServerState& state, platform::Socket& socket, std::string_view path,
                   const Json& body);
void handleAgy(ServerState& state, platform::Socket& socket, std::string_view path,
               const Json& body);

// Whether a prompt may go to the chat through the Antigravity endpoint: a known client decides
// ("antigravity" only), and only a chat without one is looked for on disk.
bool isAntigravityTarget(const std::optional<std::string>& clientName, const std::string& chatId);

}  // namespace corvane
