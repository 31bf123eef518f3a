#include "agents/antigravity.h"

#include <system_error>

#include "core/home.h"
#include "core/text.h"
#include "platform/platform.h"

namespace corvane {

namespace {

constexpr std::string_view requestOpen = "<USER_REQUEST>";
constexpr std::string_view requestClose = "</USER_REQUEST>";
constexpr std::array<std::string_view, 2> metadataTags = {"ADDITIONAL_METADATA",
                                                          "USER_SETTINGS_CHANGE"};

std::optional<std::filesystem::path> brainFolder(const std::string& chatId) {
  if (!isPlainChatId(chatId)) return std::nullopt;
  std::optional<std::filesystem::path> home = homeFolder();
  if (!home) return std::nullopt;
  return *home / ".gemini" / "antigravity" / "brain" / platform::pathFromUtf8(chatId);
}

bool metadataReadable(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::file_status status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

// Deletes every complete <tag>...</tag> block, first opening to first closing, until the
// markers are missing or out of order.
void removeTagBlocks(std::string& text, std::string_view tag) {
  std::string opening = "<" + std::string(tag) + ">";
  std::string closing = "</" + std::string(tag) + ">";
  for (;;) {
    std::size_t open = text.find(opening);
    std::size_t close = text.find(closing);
    if (open == std::string::npos || close == std::string::npos || close <= open) return;
    text.erase(open, close + closing.size() - open);
  }
}

// Trimmed, then stripped of the double quotes at both ends.
std::string_view cleanValue(std::string_view value) {
  value = trimWhitespace(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

bool hasKind(const Json& item, std::string_view kind) {
  const Json* value = member(item, "kind");
  return value && value->is_string() && value->get_ref<const std::string&>() == kind;
}

}  // namespace

bool isPlainChatId(std::string_view chatId) {
  if (chatId.find_first_not_of(". ") == std::string_view::npos) return false;
  return chatId.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool isAntigravityChat(const std::string& chatId) {
  std::optional<std::filesystem::path> folder = brainFolder(chatId);
  return folder && metadataReadable(*folder);
}

bool isAntigravityEntry(const Json& entry, const std::string& chatId) {
  if (isTrue(member(entry, "hookControlled"))) return true;
  const Json* client = member(entry, "client");
  if (client && client->is_string() && client->get_ref<const std::string&>() == "antigravity") {
    return true;
  }
  return isAntigravityChat(chatId);
}

std::optional<std::filesystem::path> antigravityTranscriptPath(const std::string& chatId) {
  std::optional<std::filesystem::path> folder = brainFolder(chatId);
  if (!folder) return std::nullopt;
  return *folder / ".system_generated" / "logs" / "transcript.jsonl";
}

std::string truncateWithEllipsis(std::string_view text, std::size_t n) {
  // Never more characters than bytes.
  if (text.size() <= n || utf8Length(text) <= n) return std::string(text);
  return utf8Prefix(text, n) + "\u2026";
}

std::string userRequestText(std::string_view content) {
  std::string text(content);
  std::size_t open = text.find(requestOpen);
  std::size_t close = text.find(requestClose);
  if (open != std::string::npos && close != std::string::npos &&
      open + requestOpen.size() < close) {
    text = text.substr(open + requestOpen.size(), close - open - requestOpen.size());
  }
  for (std::string_view tag : metadataTags) removeTagBlocks(text, tag);
  return std::string(trimWhitespace(text));
}

void appendUserItem(std::string_view requestText, std::uint64_t at, Json& items) {
  if (requestText.empty()) return;
  Json item = Json::object();
  item["kind"] = "user";
  item["at"] = at;
  item["text"] = truncateWithEllipsis(requestText, maxItemTextChars);
  item["images"] = 0;
  items.push_back(std::move(item));
}

void appendPlannerItems(Json tools, const std::string* content, std::uint64_t at, Json& items) {
  if (!tools.empty()) {
    Json* last = items.empty() ? nullptr : &items.back();
    if (last && hasKind(*last, "work")) {
      Json& folded = (*last)["tools"];
      if (!folded.is_array()) folded = Json::array();
      for (Json& tool : tools) folded.push_back(std::move(tool));
      (*last)["end"] = at;
    } else {
      Json item = Json::object();
      item["kind"] = "work";
      item["at"] = at;
      item["end"] = at;
      item["tools"] = std::move(tools);
      items.push_back(std::move(item));
    }
  }
  if (!content) return;
  std::string_view text = trimWhitespace(*content);
  if (text.empty()) return;
  Json item = Json::object();
  item["kind"] = "text";
  item["at"] = at;
  item["text"] = truncateWithEllipsis(text, maxItemTextChars);
  items.push_back(std::move(item));
}

void stepToItems(const Json& step, std::uint64_t at, Json& items) {
  const Json* type = member(step, "type");
  if (!type || !type->is_string()) return;
  const std::string& kind = type->get_ref<const std::string&>();
  const Json* content = member(step, "content");
  const std::string* contentText =
      content && content->is_string() ? &content->get_ref<const std::string&>() : nullptr;
  if (kind == "USER_INPUT") {
    appendUserItem(userRequestText(contentText ? *contentText : std::string()), at, items);
  } else if (kind == "PLANNER_RESPONSE") {
    Json tools = Json::array();
    if (const Json* calls = member(step, "tool_calls"); calls && calls->is_array()) {
      for (const Json& call : *calls) {
        const Json* name = member(call, "name");
        if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
        const Json* args = member(call, "args");
        Json summary = Json::object();
        summary["name"] = *name;
        summary["text"] = args ? summarizeToolCall(*args) : std::string();
        tools.push_back(std::move(summary));
      }
    }
    appendPlannerItems(std::move(tools), contentText, at, items);
  }
}

std::optional<std::string> summaryOfValue(std::string_view value) {
  std::string_view cleaned = cleanValue(value);
  if (cleaned.empty()) return std::nullopt;
  std::size_t lineEnd = cleaned.find('\n');
  if (lineEnd != std::string_view::npos) {
    std::string_view line = cleaned.substr(0, lineEnd);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A quoted first line keeps no closing quote behind it once the rest is cut away.
    line = trimTrailingWhitespace(line);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    cleaned = line;
  }
  return truncateWithEllipsis(cleaned, maxToolSummaryChars);
}

std::string summarizeToolCall(const Json& args) {
  if (!args.is_object()) return {};
  for (std::string_view key : summaryKeys) {
    const Json* value = member(args, key);
    if (!value || !value->is_string()) continue;
    if (auto summary = summaryOfValue(value->get_ref<const std::string&>())) return *summary;
  }
  for (const auto& [key, value] : args.items()) {
    if (!value.is_string()) continue;
    if (auto summary = summaryOfValue(value.get_ref<const std::string&>())) return *summary;
  }
  return {};
}

}  // namespace corvane
