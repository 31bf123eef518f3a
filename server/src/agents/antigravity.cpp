/*
 * Derives the folder of a chat from its id and answers from it whether the chat is on disk and
 * where its transcript lies. Both path lookups go through brainFolder, which checks the id before
 * joining it to the home folder.
 */
#include "agents/antigravity.h"

#include "agents/claude_sessions.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/platform.h"
#include "util/text.h"

namespace corvane {

namespace {

std::optional<std::filesystem::path> brainFolder(const std::string& chatId) {
  if (!isPlainChatId(chatId)) return std::nullopt;
  std::optional<std::filesystem::path> home = homeFolder();
  if (!home) return std::nullopt;
  return *home / ".gemini" / "antigravity" / "brain" / platform::pathFromUtf8(chatId);
}

}  // namespace

bool isPlainChatId(std::string_view chatId) {
  // Empty text is refused here too, along with names made only of dots and spaces, such as ". .".
  if (chatId.find_first_not_of(". ") == std::string_view::npos) return false;
  // The explicit length 4 keeps the NUL in the set; without it the literal would end before it.
  return chatId.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool isAntigravityChat(const std::string& chatId) {
  std::optional<std::filesystem::path> folder = brainFolder(chatId);
  return folder && pathExists(*folder);
}

bool isAntigravityEntry(const SavedChat& entry, const std::string& chatId) {
  std::string name = entry.client.value_or("");
  // Claude Code's connector marks its chats hook-controlled too; they name a Claude client.
  if (entry.hookControlled == true && !isClaudeClient(asciiLower(name))) return true;
  if (name == "antigravity") return true;
  return isAntigravityChat(chatId);
}

std::optional<std::filesystem::path> antigravityTranscriptPath(const std::string& chatId) {
  std::optional<std::filesystem::path> folder = brainFolder(chatId);
  if (!folder) return std::nullopt;
  return *folder / ".system_generated" / "logs" / "transcript.jsonl";
}

}  // namespace corvane
