/*
 * Turns the payload of a scanned Codex line into conversation pieces. addCodexItems first notes
 * where the members it needs lie in the raw text, then decodes those that the payload's type calls
 * for. Messages go through partTexts, which filters user text with codexUserText; function calls
 * go through codexToolSummary. The spans point into the line's text, which must stay in place
 * until the call returns.
 */
#include "agents/codex_lines.h"

#include <array>
#include <forward_list>

#include "agents/claude_lines.h"
#include "agents/tool_args.h"
#include "util/text.h"

namespace corvane {

namespace {

// The starts of the texts Codex sends as user messages itself: the project's AGENTS.md and the
// environment (folder, shell, date).
constexpr std::array<std::string_view, 2> contextStarts = {"# AGENTS.md instructions for ",
                                                           "<environment_context>"};

// The members of a payload that its items use.
struct Payload {
  JsonSpan type, role, content, name, arguments;
};

Payload readPayload(const JsonWalker& walker, const char* object) {
  Payload payload;
  // A forward_list never moves its elements, so a view of one stays valid while others are added.
  std::forward_list<std::string> decodedKeys;
  walker.forEachMemberAt(object, [&](JsonSpan key, const char* value) {
    const char* end = walker.skipValue(value);
    std::string_view name = jsonKeyText(key, decodedKeys);
    JsonSpan span{value, end};
    // These are separate assignments, so the last of several members with the same name wins.
    if (name == "type") payload.type = span;
    if (name == "role") payload.role = span;
    if (name == "content") payload.content = span;
    if (name == "name") payload.name = span;
    if (name == "arguments") payload.arguments = span;
    return end;
  });
  return payload;
}

// The texts of a message's parts of `textType`, joined by blank lines, and the count of its image
// parts.
std::string partTexts(const JsonWalker& walker, JsonSpan content, std::string_view textType,
                      std::size_t& images) {
  std::string joined;
  // Content that is missing or not an array gives no text and leaves `images` as it was.
  if (!content.present() || content.first() != '[') return joined;
  walker.forEachElementAt(content.begin, [&](const char* part) {
    JsonSpan type, text;
    std::forward_list<std::string> decodedKeys;
    const char* end = walker.forEachMemberAt(part, [&](JsonSpan key, const char* value) {
      const char* valueEnd = walker.skipValue(value);
      std::string_view name = jsonKeyText(key, decodedKeys);
      if (name == "type") type = JsonSpan{value, valueEnd};
      if (name == "text") text = JsonSpan{value, valueEnd};
      return valueEnd;
    });
    // Adds to the caller's count, which therefore has to start at 0. The part's members have all
    // been read by now, so their order does not matter.
    if (jsonStringIs(type, "input_image")) ++images;
    if (jsonStringIs(type, textType) && text.isString()) {
      std::string decoded = decodeJsonString(text);
      // User text is filtered part by part, so a context part goes without taking the person's own
      // part of the same message with it.
      std::string kept =
          textType == "input_text" ? codexUserText(decoded) : std::string(trimWhitespace(decoded));
      if (!kept.empty()) {
        if (!joined.empty()) joined += "\n\n";
        joined += kept;
      }
    }
    return end;
  });
  return joined;
}

}  // namespace

std::string codexUserText(std::string_view text) {
  std::string_view kept = trimWhitespace(text);
  for (std::string_view start : contextStarts) {
    if (kept.starts_with(start)) return {};
  }
  constexpr std::string_view hookOpen = "<hook_prompt", hookClose = "</hook_prompt>";
  if (kept.starts_with(hookOpen) && kept.ends_with(hookClose)) {
    std::size_t open = kept.find('>');
    // In "<hook_prompt>go on</hook_prompt>" `open` is 12 and the size 32, so 5 characters from 13
    // are kept. The test fails when the first '>' is the closing tag's own; the length below would
    // then wrap around, so such a text stays whole.
    if (open + hookClose.size() < kept.size()) {
      kept = trimWhitespace(kept.substr(open + 1, kept.size() - hookClose.size() - open - 1));
    }
  }
  return std::string(kept);
}

ToolSummary codexToolSummary(std::string name, std::string_view arguments) {
  std::optional<Json> args = parseJson(arguments);
  if (!args || !args->is_object()) {
    // Arguments that are not a JSON object are summarised from their raw text.
    return claudeToolSummary(std::move(name), std::nullopt, std::nullopt,
                             summaryOfValue(arguments).value_or(""));
  }
  auto stringArg = [&](const char* key) -> std::optional<std::string> {
    // A missing key gives null, which is treated like any other value that is not a string: no
    // argument.
    const Json& value = args->value(key, Json());
    return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
  };
  // exec_command runs "cmd"; the model's reason to ask for more rights is its "justification".
  bool shell = name == "exec_command";
  return claudeToolSummary(std::move(name), shell ? stringArg("cmd") : std::nullopt,
                           shell ? stringArg("justification") : std::nullopt,
                           summarizeToolCall(*args));
}

void addCodexItems(const ScannedStep& step, const JsonQuoteIndex* index, StepItems& pieces) {
  JsonSpan object = JsonSpan::of(step.payload);
  if (!object.present() || object.first() != '{') return;
  JsonWalker walker(object.end, index);
  Payload payload = readPayload(walker, object.begin);
  if (jsonStringIs(payload.type, "message")) {
    std::size_t images = 0;
    if (jsonStringIs(payload.role, "user")) {
      std::string text = partTexts(walker, payload.content, "input_text", images);
      // A message of images alone still makes an item; one whose text was all context and that has
      // no image makes none.
      if (!text.empty() || images > 0) addUserPiece(std::move(text), images, pieces);
    } else if (jsonStringIs(payload.role, "assistant")) {
      addToolsAndText({}, partTexts(walker, payload.content, "output_text", images), pieces);
    }
    return;
  }
  if (jsonStringIs(payload.type, "function_call") && payload.name.isString()) {
    // The arguments are JSON inside a JSON string: this decoding turns "{\"cmd\":\"ls\"}" into
    // {"cmd":"ls"}, which codexToolSummary then parses.
    std::string arguments = payload.arguments.isString() ? decodeJsonString(payload.arguments) : "";
    addToolsAndText({codexToolSummary(decodeJsonString(payload.name), arguments)}, std::nullopt,
                    pieces);
  }
}

}  // namespace corvane
