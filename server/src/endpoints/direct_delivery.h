// "say" and "run" for an idle chat: shown at once, resumed headlessly by the server with the
// chat's own agent.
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

// Carries the operation out and gives its answer (204, or the refusal of checkResume) when the
// target is an idle chat (no session whose hooks report is live under it) of an agent other than
// Antigravity: Claude Code's only when it is a Claude client's or has a Claude Code transcript.
// Nothing when the operation is to be forwarded to the controller instead.
std::optional<Reply> tryDirectDelivery(ServerState& state, const Json& operation)
    EXCLUDES(state.registryLock);

}  // namespace corvane
