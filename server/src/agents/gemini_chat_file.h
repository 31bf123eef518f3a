// Where the Gemini CLI keeps a chat, found by the chat's session id alone:
// ~/.gemini/tmp/<project id>/chats/session-<time>-<first 8 characters of the id>.jsonl (an older
// chat: .json), the one whose first line (its metadata) names the whole id. The project id is
// the CLI's name for the chat's folder; every project is looked in, since the id alone does not
// tell the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "registry/saved_chat.h"

namespace corvane {

// The chat file of `sessionId` under the home folder, the last by name when several are; nothing
// when there is none or the id is not a plain id (letters, digits and "-", at least 8).
std::optional<std::filesystem::path> geminiChatPath(const std::string& sessionId);

// The files of the chat that `transcript` is one of, sorted by name, which is the order the CLI
// wrote them in: those beside it whose names end with the same eight characters and whose
// metadata names the same session (an older .json chat's messages go on in a .jsonl file of
// the same name). `transcript` alone when its metadata names no session.
std::vector<std::filesystem::path> geminiChatFiles(const std::filesystem::path& transcript);

// Whether a saved chat is the Gemini CLI's: its client is "gemini" (its connector names it so).
bool isGeminiEntry(const SavedChat& entry, const std::string& chatId);
// Completes a saved chat of it from the CLI's files: its chat file (when the entry names none)
// and its folder (from the project's .project_root, when the entry names none); it is a
// terminal chat unless the entry says otherwise.
void completeGeminiChat(const std::string& chatId, SavedChat& entry);

}  // namespace corvane
