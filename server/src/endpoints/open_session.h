// The "open-session" operation: open a chat in the desktop app it belongs to, or a terminal chat
// again in a terminal with its agent's command.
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

// The page's answer, always 200: {"launched","ok"} for a desktop app's chat; for a terminal chat
// (the operation's or the saved chat's "isCli") "skipped" while a session still runs it, else
// {"launched":true,"terminal":LINE} once a terminal runs its agent's openCommand in the chat's
// folder, or {"opened":false,"error"} telling the line to type where none can be opened. Holds
// registryLock only to copy the saved chat; the app checks and the launch run without it.
Reply openSession(ServerState& state, const Json& operation) EXCLUDES(state.registryLock);

}  // namespace corvane
