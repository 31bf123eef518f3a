#include "agents/antigravity.h"

namespace corvane {

bool isAntigravityChat(const std::string&) { return false; }

bool isAntigravityEntry(const Json& entry, const std::string& chatId) {
  return isTrue(member(entry, "hookControlled")) ||
         (member(entry, "client") && *member(entry, "client") == "antigravity") ||
         isAntigravityChat(chatId);
}

std::optional<std::filesystem::path> antigravityTranscriptPath(const std::string&) {
  return std::nullopt;
}

void stepToItems(const Json&, std::uint64_t, Json&) {}

std::string summarizeToolCall(const Json&) { return {}; }

std::string truncateWithEllipsis(std::string_view text, std::size_t) { return std::string(text); }

}  // namespace corvane
