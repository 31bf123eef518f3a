// What the server knows about Antigravity's files: its chats, their transcripts, and how one
// transcript step becomes conversation items.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace corvane {

// True when the chat's brain folder exists below the home folder.
bool isAntigravityChat(const std::string& chatId);
// The entry says so ("hookControlled" true or "client" "antigravity"), else the disk decides.
bool isAntigravityEntry(const Json& entry, const std::string& chatId);
// <home>/.gemini/antigravity/brain/<id>/.system_generated/logs/transcript.jsonl, or nothing
// without a home folder.
std::optional<std::filesystem::path> antigravityTranscriptPath(const std::string& chatId);

// Appends to (or extends the last "work" item of) `items` for one transcript step.
void stepToItems(const Json& step, std::uint64_t at, Json& items);
// A one-line summary of a tool call's arguments.
std::string summarizeToolCall(const Json& args);
// The text when it has at most n characters, else its first n followed by "…".
std::string truncateWithEllipsis(std::string_view text, std::size_t n);

}  // namespace corvane
