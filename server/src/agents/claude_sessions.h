// Completing chat entries from the files of Claude Code and the Claude desktop app.
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace corvane {

// A copy of `stored` (when it is an object) with "id", the larger "claimed", and what the agents'
// files tell about the chat. Always returns an object.
Json completeChatEntry(const std::string& chatId, const Json* stored, double claimed);

}  // namespace corvane
