// The "open-session" operation: open a chat in the desktop app it belongs to.
#pragma once

#include <functional>
#include <string>

#include "http/reply.h"
#include "service/server_state.h"

namespace corvane {

// The app key of a chat from the operation and a copy of its saved chat (empty when there is
// none). `hasAntigravityFolder` is asked only when neither says the chat is an Antigravity chat.
// Client names are compared exactly, and the "deepseek:" and "session-" id prefixes win over
// every client name but Codex's.
std::string chooseAppKey(const Json& operation, const SavedChat& savedChat,
                         const std::string& chatId,
                         const std::function<bool(const std::string&)>& hasAntigravityFolder);

// The page's answer (200 with {"launched","ok"} and maybe "skipped"). Holds registryLock only to
// copy the saved chat; the app checks and the launch run without it.
Reply openSession(ServerState& state, const Json& operation) EXCLUDES(state.registryLock);

}  // namespace corvane
