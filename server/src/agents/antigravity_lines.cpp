#include "agents/antigravity_lines.h"

#include <array>
#include <vector>

#include "agents/tool_args.h"
#include "util/text.h"

namespace corvane {

namespace {

constexpr std::string_view requestOpen = "<USER_REQUEST>";
constexpr std::string_view requestClose = "</USER_REQUEST>";
// The opening and closing markers of the metadata blocks removed from a request.
constexpr std::array<std::array<std::string_view, 2>, 2> metadataBlocks = {{
    {"<ADDITIONAL_METADATA>", "</ADDITIONAL_METADATA>"},
    {"<USER_SETTINGS_CHANGE>", "</USER_SETTINGS_CHANGE>"},
}};

// Deletes every complete opening...closing block, first opening to first closing, until the
// markers are missing or out of order.
void removeBlocks(std::string& text, std::string_view opening, std::string_view closing) {
  for (;;) {
    std::size_t open = text.find(opening);
    std::size_t close = text.find(closing);
    if (open == std::string::npos || close == std::string::npos || close <= open) return;
    text.erase(open, close + closing.size() - open);
  }
}

std::vector<ToolSummary> toolSummaries(const JsonWalker& walker, JsonSpan calls) {
  std::vector<ToolSummary> tools;
  if (!calls.present() || calls.first() != '[') return tools;
  // Kept from call to call, so that calls need no allocation of their own.
  thread_local ToolArgs args;
  std::forward_list<std::string> decodedKeys;
  walker.forEachElementAt(calls.begin, [&](const char* call) {
    // The arguments are noted while the call is walked; a repeated key keeps its last value.
    JsonSpan name;
    bool argsObject = false;
    const char* end = walker.forEachMemberAt(call, [&](JsonSpan key, const char* value) {
      std::string_view text = jsonKeyText(key, decodedKeys);
      if (text == "args") {
        argsObject = *value == '{';
        if (argsObject) return args.read(walker, value);
      }
      const char* valueEnd = walker.skipValue(value);
      if (text == "name") name = JsonSpan{value, valueEnd};
      return valueEnd;
    });
    if (!name.isString()) return end;
    std::string nameText = decodeJsonString(name);
    if (nameText.empty()) return end;
    tools.push_back({std::move(nameText), argsObject ? args.summary() : std::string(), {}, {}, {}});
    return end;
  });
  return tools;
}

}  // namespace

std::string userRequestText(std::string_view content) {
  std::size_t open = content.find(requestOpen);
  std::size_t close = content.find(requestClose);
  if (open != std::string_view::npos && close != std::string_view::npos &&
      open + requestOpen.size() < close) {
    content = content.substr(open + requestOpen.size(), close - open - requestOpen.size());
  }
  std::string text(content);
  for (const auto& [opening, closing] : metadataBlocks) removeBlocks(text, opening, closing);
  return std::string(trimWhitespace(text));
}

void addAntigravityItems(const ScannedStep& step, const JsonQuoteIndex* index, StepItems& pieces) {
  JsonSpan contentSpan = JsonSpan::of(step.content);
  std::optional<std::string> content;
  if (contentSpan.isString()) content = decodeJsonString(contentSpan);
  if (step.kind == ScannedStep::Kind::userInput) {
    std::string request = userRequestText(content ? *content : std::string_view());
    if (!request.empty()) addUserPiece(std::move(request), 0, pieces);
    return;
  }
  JsonSpan calls = JsonSpan::of(step.toolCalls);
  JsonWalker walker(calls.end, index);
  addToolsAndText(toolSummaries(walker, calls), std::move(content), pieces);
}

}  // namespace corvane
