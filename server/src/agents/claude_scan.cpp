#include "agents/claude_scan.h"

#include <array>
#include <forward_list>
#include <optional>
#include <string>
#include <vector>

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

// The members of a content block that its items use; a repeated key keeps its last value.
struct Block {
  JsonSpan type, text, name, input;
};

// Notes the object blocks of the content array at `array`; returns the end of its text.
const char* collectBlocks(const JsonWalker& walker, const char* array, std::vector<Block>& blocks) {
  return walker.forEachElementAt(array, [&](const char* block) {
    Block& fields = blocks.emplace_back();
    return walker.forEachMemberAt(block, [&](JsonSpan key, const char* value) {
      const char* valueEnd = walker.skipValue(value);
      // Only short keys matter; a tool result's or input's long values are passed over.
      std::forward_list<std::string> decodedKeys;
      std::string_view name = jsonKeyText(key, decodedKeys);
      JsonSpan* field = name == "type"    ? &fields.type
                        : name == "text"  ? &fields.text
                        : name == "name"  ? &fields.name
                        : name == "input" ? &fields.input
                                          : nullptr;
      if (field) *field = JsonSpan{value, valueEnd};
      return valueEnd;
    });
  });
}

}  // namespace

void addScannedClaudeItems(const ScannedStep& step, StepItems& pieces,
                           const JsonQuoteIndex* index) {
  JsonSpan message = JsonSpan::of(step.message);
  if (step.hidden || !message.present() || message.first() != '{') return;
  JsonWalker walker(message.end, index);
  // The message is walked once: the blocks of its content are noted on the way, as the longest
  // values (tool results) are passed over.
  JsonSpan content, id;
  thread_local std::vector<Block> blocks;
  blocks.clear();
  std::forward_list<std::string> decodedKeys;
  walker.forEachMemberAt(message.begin, [&](JsonSpan key, const char* value) {
    std::string_view name = jsonKeyText(key, decodedKeys);
    if (name == "content") {
      blocks.clear();
      const char* end =
          *value == '[' ? collectBlocks(walker, value, blocks) : walker.skipValue(value);
      content = JsonSpan{value, end};
      return end;
    }
    const char* end = walker.skipValue(value);
    if (name == "id") id = JsonSpan{value, end};
    return end;
  });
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
  for (const Block& block : blocks) {
    if (jsonStringIs(block.type, "text")) {
      if (std::optional<std::string> piece = blockText(block.text)) {
        if (user) {
          if (!text.empty()) text += claudeUserBlockSeparator;
          text += *piece;
        } else {
          addClaudeText(*piece, replyId, pieces);
        }
      }
    } else if (user && jsonStringIs(block.type, "image")) {
      ++images;
    } else if (!user && jsonStringIs(block.type, "tool_use") && block.name.isString()) {
      std::string tool = decodeJsonString(block.name);
      if (tool.empty()) continue;
      std::string summary;
      if (block.input.present() && block.input.first() == '{')
        summary = summarizeScannedArgs(walker, block.input.begin);
      addClaudeToolUse({std::move(tool), std::move(summary)}, pieces);
    }
  }
  if (user) addClaudeUserItem(std::move(text), images, pieces);
}

}  // namespace corvane
