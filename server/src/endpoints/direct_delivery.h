// "say" and "run" for an idle Claude Code chat: shown at once, resumed headlessly by the server.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/reply.h"
#include "service/server_state.h"
#include "util/json.h"

namespace corvane {

// The message for the tool and the text the chat log shows.
struct DirectMessage {
  std::string target;
  std::string message;
  std::string shown;
  std::size_t files = 0;
  // The run's "model" and "effort", each its first modelChars characters; empty when absent.
  std::string model;
  std::string effort;
};

// Reads a "say" or "run" operation; nothing when its form rules it out before any lookup (no
// canonical UUID target, nothing to send, the controller's own chat).
std::optional<DirectMessage> readDirectMessage(const Json& operation, const Json& host);

bool isCanonicalUuid(std::string_view text);

// Carries the operation out and gives its answer (204) when the target is an idle Claude chat (no
// session whose hooks report is live under it);
// nothing when the operation is to be forwarded to the controller instead.
std::optional<Reply> tryDirectDelivery(ServerState& state, const Json& operation)
    EXCLUDES(state.registryLock);

}  // namespace corvane
