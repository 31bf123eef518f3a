/*
 * Turns the raw bytes of a transcript's tail into a JSON list of items, with each line handled
 * apart from the others. The tail is repaired, split into lines and parsed; a line's "type" then
 * picks the format that interprets it and gathers its pieces. appendStepItems turns the pieces
 * into dated items, which become JSON once the last line is read. A second way in takes one parsed
 * step and adds its items to a JSON list the caller holds. No state is kept between calls: the
 * count of steps and the last date live in the loop over the lines.
 */
#include "plain_transcript.h"

#include <limits>
#include <string>
#include <vector>

#include "agents/antigravity_lines.h"
#include "agents/claude_lines.h"
#include "agents/codex_lines.h"
#include "agents/convo.h"
#include "agents/tool_args.h"
#include "util/text.h"

namespace corvane::oracle {

namespace {

// A null pointer, a value that is not a string and an empty string all give the empty view, so
// callers can compare the result at once but cannot tell these apart. The view points into the
// JSON value and is valid only as long as that value is unchanged.
std::string_view stringOf(const Json* value) {
  return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                     : std::string_view();
}

// Unlike stringOf, this copies the text and keeps a missing or non-string member (no value) apart
// from one that is an empty string.
std::optional<std::string> stringValue(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The test subtracts from the maximum instead of adding first, because an unsigned sum would wrap
// to a small number and send dates back. With a at the maximum and b = 1, a is above maximum - 1,
// so the result stays at the maximum.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// The tool's name decides which member of the input is its target; an empty target means none is
// looked up. An input that is missing or not an object still gives a summary, from the name alone.
// The name is moved away last, after the lookup that reads it.
ToolSummary claudeTool(std::string name, const Json* input) {
  std::string_view target = claudeToolTarget(name);
  bool object = input && input->is_object();
  std::optional<std::string> targetValue;
  std::optional<std::string> description;
  if (object && !target.empty()) targetValue = stringValue(*input, target);
  if (object) description = stringValue(*input, "description");
  std::string summary = input ? plainToolSummary(*input) : std::string();
  return claudeToolSummary(std::move(name), targetValue, description, std::move(summary));
}

// The outer "type" decides between user and reply, not anything inside "message". A user line
// becomes one call with its texts joined, while a reply's blocks are added one by one in their
// order.
void addClaudeLineItems(const Json& line, StepItems& pieces) {
  if (isTrue(member(line, "isSidechain"))) return;
  const Json* message = member(line, "message");
  if (!message || !message->is_object()) return;
  const Json* content = member(*message, "content");
  bool user = stringOf(member(line, "type")) == "user";
  // A meta line gives an item in one case: a user line whose content is a plain string that
  // stopHookMessage recognises. This must come before the user branch, which would otherwise show
  // the line as something the user wrote.
  if (isTrue(member(line, "isMeta"))) {
    if (!user || !content || !content->is_string()) return;
    if (auto handed = stopHookMessage(content->get_ref<const std::string&>())) {
      addStopHookItem(std::move(*handed), pieces);
    }
    return;
  }
  if (user) {
    ClaudeUserLineSource source;
    source.compactSummary = isTrue(member(line, "isCompactSummary"));
    if (const Json* origin = member(line, "origin"); origin && origin->is_object()) {
      source.originKind = std::string(stringOf(member(*origin, "kind")));
    }
    source.harnessRow = stringOf(member(line, "rowSource")) == "harness";
    if (content && content->is_string()) {
      addClaudeUserLine(content->get<std::string>(), 0, source, pieces);
      return;
    }
    if (!content || !content->is_array()) return;
    std::string text;
    std::size_t images = 0;
    for (const Json& block : *content) {
      std::string_view type = stringOf(member(block, "type"));
      if (type == "text") {
        if (const Json* blockText = member(block, "text"); blockText && blockText->is_string()) {
          // The separator goes in only once there is text before it, so blocks "a" and "b" give
          // "a", the separator, "b", and an empty first block adds nothing. Images are merely
          // counted, wherever they stand among the texts.
          if (!text.empty()) text += claudeUserBlockSeparator;
          text += blockText->get_ref<const std::string&>();
        }
      } else if (type == "image") {
        ++images;
      }
    }
    addClaudeUserLine(std::move(text), images, source, pieces);
    return;
  }
  // A view into the parsed line, empty when the message has no "id". Every text block of the line
  // is added with the same one.
  std::string_view replyId = stringOf(member(*message, "id"));
  if (content && content->is_string()) {
    addClaudeText(content->get_ref<const std::string&>(), replyId, pieces);
    return;
  }
  if (!content || !content->is_array()) return;
  for (const Json& block : *content) {
    std::string_view type = stringOf(member(block, "type"));
    if (type == "text") {
      if (const Json* blockText = member(block, "text"); blockText && blockText->is_string()) {
        addClaudeText(blockText->get_ref<const std::string&>(), replyId, pieces);
      }
    } else if (type == "tool_use") {
      std::string_view name = stringOf(member(block, "name"));
      if (name.empty()) continue;
      addClaudeToolUse(claudeTool(std::string(name), member(block, "input")), pieces);
    }
  }
}

// An attachment line holding a hook's additional context, the one attachment that is a step.
bool isHookContextLine(const Json& line) {
  const Json* attachment = member(line, "attachment");
  return stringOf(member(line, "type")) == "attachment" && attachment && attachment->is_object() &&
         stringOf(member(*attachment, "type")) == "hook_additional_context";
}

// Of the payloads, messages of the user or the assistant and function calls give pieces; other
// types and roles are passed over.
void addCodexLineItems(const Json& line, StepItems& pieces) {
  const Json* payload = member(line, "payload");
  if (!payload || !payload->is_object()) return;
  std::string_view type = stringOf(member(*payload, "type"));
  if (type == "message") {
    std::string_view role = stringOf(member(*payload, "role"));
    if (role != "user" && role != "assistant") return;
    bool user = role == "user";
    std::string text;
    std::size_t images = 0;
    if (const Json* content = member(*payload, "content"); content && content->is_array()) {
      for (const Json& part : *content) {
        std::string_view partType = stringOf(member(part, "type"));
        if (partType == "input_image") ++images;
        // The text type must match the role: "input_text" in an assistant's message is skipped, as
        // is "output_text" in a user's. Images are counted above this line because they would not
        // pass it.
        if (partType != (user ? "input_text" : "output_text")) continue;
        std::optional<std::string> partText = stringValue(part, "text");
        if (!partText) continue;
        std::string kept = user ? codexUserText(*partText) : std::string(trimWhitespace(*partText));
        // A part that is empty after trimming must not leave a separator behind: assistant parts
        // "a", "  " and "b" give "a", a blank line, "b".
        if (kept.empty()) continue;
        if (!text.empty()) text += "\n\n";
        text += kept;
      }
    }
    if (!user) {
      addToolsAndText({}, std::move(text), pieces);
    } else if (!text.empty() || images > 0) {
      // A user message with images but no text still counts, so the number of images is tested as
      // well.
      addUserPiece(std::move(text), images, pieces);
    }
  } else if (type == "function_call") {
    std::optional<std::string> name = stringValue(*payload, "name");
    if (!name) return;
    // Missing arguments are read as an empty string, so the call is still listed by its name.
    std::string arguments = stringValue(*payload, "arguments").value_or("");
    addToolsAndText({codexToolSummary(std::move(*name), arguments)}, std::nullopt, pieces);
  }
}

// A cut tail may begin in the middle of a line, so reading starts after the first line feed:
// "ab\ncd" gives 3. Without a line feed no whole line is left, which is told apart from a start at
// 0.
std::optional<std::size_t> firstLineStart(std::string_view bytes, bool cut) {
  if (!cut) return 0;
  std::size_t lineFeed = bytes.find('\n');
  if (lineFeed == std::string_view::npos) return std::nullopt;
  return lineFeed + 1;
}

}  // namespace

std::string plainToolSummary(const Json& args) {
  if (!args.is_object()) return {};
  // The order of summaryKeys decides here, not the order in the object. A value that gives no
  // summary, such as a blank one, does not end the search.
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

std::optional<std::uint64_t> plainLineTime(const Json& line) {
  const Json* timestamp = member(line, "timestamp");
  if (!timestamp || !timestamp->is_string()) return std::nullopt;
  return isoTimeMillis(timestamp->get_ref<const std::string&>());
}

// An unknown "type" gives no pieces, which is not an error. Members of an unexpected shape count
// as missing, so content that is a number is read as no content.
StepItems plainStepItems(const Json& step) {
  StepItems pieces;
  const Json* type = member(step, "type");
  if (!type || !type->is_string()) return pieces;
  const std::string& kind = type->get_ref<const std::string&>();
  const Json* content = member(step, "content");
  const std::string* contentText =
      content && content->is_string() ? &content->get_ref<const std::string&>() : nullptr;
  if (kind == "USER_INPUT") {
    std::string request = userRequestText(contentText ? *contentText : std::string_view());
    if (!request.empty()) addUserPiece(std::move(request), 0, pieces);
  } else if (kind == "PLANNER_RESPONSE") {
    std::vector<ToolSummary> tools;
    if (const Json* calls = member(step, "tool_calls"); calls && calls->is_array()) {
      for (const Json& call : *calls) {
        const Json* name = member(call, "name");
        // A call without a usable name is dropped alone; the calls around it are kept.
        if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
        const Json* args = member(call, "args");
        tools.push_back(
            {name->get<std::string>(), args ? plainToolSummary(*args) : std::string(), {}, {}, {}});
      }
    }
    addToolsAndText(std::move(tools),
                    contentText ? std::optional<std::string>(*contentText) : std::nullopt, pieces);
  } else if (isClaudeLineType(kind)) {
    addClaudeLineItems(step, pieces);
  } else if (isHookContextLine(step)) {
    if (!isTrue(member(step, "isSidechain"))) {
      // isHookContextLine has already found "attachment" to be an object, so the pointer is not
      // null here.
      for (std::string& message : corvaneAttachmentMessages(*member(step, "attachment"))) {
        addCorvaneUserItem(std::move(message), pieces);
      }
    }
  } else if (kind == "response_item") {
    addCodexLineItems(step, pieces);
  }
  return pieces;
}

void plainStepToItems(const Json& step, std::uint64_t at, Json& items) {
  std::vector<ConvoItem> added;
  appendStepItems(plainStepItems(step), at, added);
  for (ConvoItem& item : added) {
    // Taken anew for each item, since push_back can move the elements of the array.
    Json* last = items.empty() ? nullptr : &items.back();
    // The step's items were built in a list of their own, so a run of work that began in an
    // earlier step has to be joined here. Work at 101 followed by work at 104 stays one item with
    // "at" 101 and "end" 104.
    if (item.kind == ConvoItem::Kind::work && last && stringOf(member(*last, "kind")) == "work") {
      Json folded = convoItemJson(std::move(item));
      for (Json& tool : folded["tools"]) (*last)["tools"].push_back(std::move(tool));
      (*last)["end"] = folded["end"];
      continue;
    }
    items.push_back(convoItemJson(std::move(item)));
  }
}

Json plainTranscriptItems(std::string_view bytes, bool cut, std::uint64_t now) {
  // The lines below are views into this string, so it has to outlive the loop.
  std::string repaired = sanitizeUtf8(bytes);
  std::optional<std::size_t> firstLine = firstLineStart(repaired, cut);
  if (!firstLine) return Json::array();
  // A time smaller than the offset gives 0, as the unsigned difference would wrap to a huge date.
  std::uint64_t base = now >= transcriptAtOffsetMs ? now - transcriptAtOffsetMs : 0;
  std::vector<ConvoItem> items;
  std::uint64_t step = 0;
  std::optional<std::uint64_t> last;
  std::string_view rest = std::string_view(repaired).substr(*firstLine);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (trimWhitespace(line).empty()) continue;
    std::optional<Json> value = parseJson(line);
    if (!value || !value->is_object()) continue;
    const Json* type = member(*value, "type");
    if (!type || !type->is_string()) continue;
    // Counted before kinds that give no items are skipped, so those still use up a number: with a
    // base of 1000, USER_INPUT, OTHER, USER_INPUT are dated 1001 and 1003. Blank lines, broken
    // JSON and objects without a string "type" are not counted.
    ++step;
    const std::string& kind = type->get_ref<const std::string&>();
    bool timed = isClaudeLineType(kind) || isHookContextLine(*value) || kind == "response_item";
    if (!timed && kind != "USER_INPUT" && kind != "PLANNER_RESPONSE") continue;
    std::uint64_t at =
        (timed ? plainLineTime(*value) : std::nullopt).value_or(saturatingAdd(base, step));
    // A line's own time may lie before the line above it. After 2000, a line stamped 1500 or 2000
    // is dated 2001, and the next one is measured against that.
    if (last && at <= *last) at = saturatingAdd(*last, 1);
    last = at;
    // The same list is passed for each step, so work can fold across steps.
    appendStepItems(plainStepItems(*value), at, items);
  }
  Json list = Json::array();
  // Cut after folding, so a long run of work takes one place. With three items too many, the
  // oldest three are skipped.
  std::size_t skip = items.size() > maxConvoItems ? items.size() - maxConvoItems : 0;
  for (std::size_t i = skip; i < items.size(); ++i) list.push_back(convoItemJson(items[i]));
  return list;
}

}  // namespace corvane::oracle
