// Where the Gemini CLI keeps a chat, found by the chat's session id alone:
// ~/.gemini/tmp/<project id>/chats/session-<time>-<first 8 characters of the id>.jsonl (an older
// chat: .json), the one whose first line (its metadata) names the whole id. The project id is
// the CLI's name for the chat's folder; every project is looked in, since the id alone does not
// tell the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// The chat file of `sessionId` under the home folder, the last by name when several are; nothing
// when there is none or the id is not a plain id (letters, digits and "-", at least 8).
std::optional<std::filesystem::path> geminiChatPath(const std::string& sessionId);

}  // namespace corvane
