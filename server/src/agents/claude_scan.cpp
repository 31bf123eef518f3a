#include "agents/claude_scan.h"

#include <array>
#include <forward_list>
#include <optional>
#include <string>

#include "agents/antigravity.h"
#include "agents/claude_transcript.h"
#include "util/json_scan.h"

namespace corvane {

namespace {

// A block's "text" when it is a string.
std::optional<std::string> blockText(JsonSpan text) {
  if (!text.isString()) return std::nullopt;
  return decodeJsonString(text);
}

}  // namespace

void addScannedClaudeItems(const ScannedStep& step, StepItems& pieces) {
  JsonSpan message = JsonSpan::of(step.message);
  if (step.hidden || !message.present() || message.first() != '{') return;
  JsonWalker walker(message.end);
  auto [content, id] = lastJsonMembers<2>(walker, message.begin, {"content", "id"});
  bool user = step.kind == ScannedStep::Kind::claudeUser;
  if (step.meta) {
    if (!user || !content.isString()) return;
    if (auto handed = stopHookMessage(decodeJsonString(content))) {
      addClaudeUserItem(std::move(*handed), 0, pieces);
    }
    return;
  }
  if (content.isString()) {
    if (user) {
      addClaudeUserItem(decodeJsonString(content), 0, pieces);
    } else {
      addClaudeText(decodeJsonString(content), id.isString() ? decodeJsonString(id) : std::string(),
                    pieces);
    }
    return;
  }
  if (!content.present() || content.first() != '[') return;
  std::string text;
  std::size_t images = 0;
  std::string replyId = !user && id.isString() ? decodeJsonString(id) : std::string();
  walker.forEachElementStart(content, [&](const char* block) {
    std::array<JsonSpan, 4> fields;
    const char* end = walker.forEachMemberAt(block, [&](JsonSpan key, const char* value) {
      const char* valueEnd = walker.skipValue(value);
      // Only short keys matter; a tool result's or input's long values are passed over.
      std::forward_list<std::string> decodedKeys;
      std::string_view name = jsonKeyText(key, decodedKeys);
      static constexpr std::array<std::string_view, 4> wanted = {"type", "text", "name", "input"};
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (name == wanted[i]) fields[i] = JsonSpan{value, valueEnd};
      }
      return valueEnd;
    });
    auto [type, blockTextSpan, name, input] = fields;
    if (jsonStringIs(type, "text")) {
      if (std::optional<std::string> piece = blockText(blockTextSpan)) {
        if (user) {
          if (!text.empty()) text += claudeUserBlockSeparator;
          text += *piece;
        } else {
          addClaudeText(*piece, replyId, pieces);
        }
      }
    } else if (user && jsonStringIs(type, "image")) {
      ++images;
    } else if (!user && jsonStringIs(type, "tool_use") && name.isString()) {
      std::string tool = decodeJsonString(name);
      if (tool.empty()) return end;
      std::string summary;
      if (input.present() && input.first() == '{')
        summary = summarizeScannedArgs(walker, input.begin);
      addClaudeToolUse({std::move(tool), std::move(summary)}, pieces);
    }
    return end;
  });
  if (user) addClaudeUserItem(std::move(text), images, pieces);
}

}  // namespace corvane
