// What the server knows about Antigravity's files: its chats and their transcripts (how a step
// becomes items: antigravity_lines.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "registry/saved_chat.h"

namespace corvane {

// True when the chat's brain folder exists below the home folder.
bool isAntigravityChat(const std::string& chatId);
// The entry says so ("hookControlled" true without a Claude client, or "client" "antigravity"),
// else the disk decides.
bool isAntigravityEntry(const SavedChat& entry, const std::string& chatId);
// <home>/.gemini/antigravity/brain/<id>/.system_generated/logs/transcript.jsonl, or nothing
// without a home folder.
std::optional<std::filesystem::path> antigravityTranscriptPath(const std::string& chatId);

// A chat id names one folder or file below the agents' folders only when it is a single plain
// name: not empty, not "." or "..", without separators, drive colons or NUL.
bool isPlainChatId(std::string_view chatId);

}  // namespace corvane
