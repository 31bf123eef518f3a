/*
 * Turns scanned Claude Code lines into item pieces, appended in order to the caller's list.
 * addClaudeItems walks the message once, notes its content blocks in a buffer kept per thread, and
 * interprets them after the walk. A user line's text ends in addClaudeUserLine, which picks a
 * marker, a handed-over message or an ordinary user item; an assistant's texts and tool calls
 * become pieces one by one. Spans and views point into the scanned line, so its text must stay
 * alive during the call.
 */
#include "agents/claude_lines.h"

#include <array>
#include <forward_list>
#include <vector>

#include "agents/claude_subagents.h"
#include "agents/tool_args.h"
#include "util/json.h"
#include "util/text.h"

namespace corvane {

namespace {

constexpr std::string_view reminderOpen = "<system-reminder>";
constexpr std::string_view reminderClose = "</system-reminder>";
// How the texts the CLI writes in the person's name begin: slash commands and their output, and
// the output of a shell command the person ran with "!" (the command itself is shown).
constexpr std::array<std::string_view, 6> commandWrappers = {"<command-name>", "<command-message>",
                                                             "<command-args>", "<local-command-",
                                                             "<bash-stdout>",  "<bash-stderr>"};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day last: 2024-02-29 becomes day 365 of year
  // 2023.
  year -= month <= 2;
  // Rounds down for negative years too: January of year 0 counts as year -1 and belongs to era -1,
  // keeping yearOfEra within 0 to 399.
  std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  // March is month 0 here, so March 1 gives 0. The -3 wraps in unsigned arithmetic, and the sum
  // comes out right.
  unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days; 719468 moves day 0 from 0000-03-01 to 1970-01-01. For
  // 1970-01-01: era 4, dayOfEra 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// `count` decimal digits at `at` as a number; nothing when they are not digits.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Text that ends inside the field gives nothing, so a successful result also proves that the
  // text reaches at + count.
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

bool isLeapYear(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned daysInMonth(unsigned year, unsigned month) {
  static constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table.
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Deletes every complete system reminder, first opening to first closing.
void removeReminders(std::string& text) {
  for (;;) {
    std::size_t open = text.find(reminderOpen);
    std::size_t close = text.find(reminderClose);
    // A closing marker ahead of the first opening one ends the loop with the text left as it is,
    // since the length to erase is only right when the closing comes later.
    if (open == std::string::npos || close == std::string::npos || close <= open) return;
    text.erase(open, close + reminderClose.size() - open);
  }
}

// The tags the CLI opens the texts with that it puts into the conversation in the person's place.
constexpr std::array<std::string_view, 6> internalTags = {
    "task-notification", "agent-message", "cross-session-message", "system-note", "wake", "relay"};

// The internal tag the text opens with, after an optional "[...] " prefix; empty when none.
std::string_view internalTagOf(std::string_view text) {
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    // Allows up to 80 bytes between the brackets. With a longer prefix the text still starts with
    // "[" and so has no tag.
    if (close != std::string_view::npos && close <= 81) {
      text = trimWhitespace(text.substr(close + 1));
    }
  }
  if (!text.starts_with('<')) return {};
  for (std::string_view tag : internalTags) {
    if (!text.substr(1).starts_with(tag)) continue;
    std::size_t after = 1 + tag.size();
    // The tag name must end here: "<wake>" and "<wake id" match, "<wakeup>" does not. The size
    // test comes first because the text may stop right after the name.
    if (after == text.size() || text[after] == '>' || text[after] == ' ' || text[after] == '\n' ||
        text[after] == '\t' || text[after] == '\r') {
      return tag;
    }
  }
  return {};
}

// The text between <summary> and </summary>, when the text holds both.
std::optional<std::string_view> summaryTag(std::string_view text) {
  constexpr std::string_view open = "<summary>", close = "</summary>";
  std::size_t begin = text.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += open.size();
  // Searched from behind the opening tag, so an earlier stray closing tag does not matter.
  std::size_t end = text.find(close, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view inner = trimWhitespace(text.substr(begin, end - begin));
  // A blank summary counts as none, which lets the caller fall back to its own label.
  if (inner.empty()) return std::nullopt;
  return inner;
}

// "task-notification" as "task notification".
std::string spokenKind(std::string_view kind) {
  std::string spoken(kind);
  for (char& c : spoken) {
    if (c == '-' || c == '_') c = ' ';
  }
  return spoken;
}

}  // namespace

bool isClaudeLineType(std::string_view type) {
  return type == "user" || type == "assistant";
}

// Reads the fixed-width date and time first, then an optional fraction and an optional offset, and
// refuses the text if anything is left over. Without an offset the time is taken as UTC.
std::optional<std::uint64_t> isoTimeMillis(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // The digit checks come first: once the seconds at 17 and 18 were read, the text has at least 19
  // characters and the separators can be indexed.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  // The month's range is tested before daysInMonth uses it. Second 60 is accepted and counts as
  // second 0 of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t start = ++at;
    std::int64_t scale = 100;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // The scale runs 100, 10, 1, then 0, so ".5" gives 500 and ".1239" gives 123; further digits
      // are read but add nothing.
      millis += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    // A dot needs at least one digit after it.
    if (at == start) return std::nullopt;
  }
  std::int64_t offsetMinutes = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    auto offsetHours = digits(text, at + 1, 2), offsetMins = digits(text, at + 4, 2);
    // Minutes read at at + 4 prove that at + 3 is inside the text.
    if (!offsetHours || !offsetMins || text[at + 3] != ':' || *offsetHours > 23 ||
        *offsetMins > 59) {
      return std::nullopt;
    }
    // Positive east of UTC and subtracted below: 12:00 at +02:00 is 120 minutes, which gives 10:00
    // UTC.
    offsetMinutes =
        (text[at] == '+' ? 1 : -1) * static_cast<std::int64_t>(*offsetHours * 60 + *offsetMins);
    at += 6;
  }
  if (at != text.size()) return std::nullopt;
  std::int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
                         *second - offsetMinutes * 60;
  // The result is unsigned, so times before 1970 give nothing. The offset counts:
  // 1970-01-01T00:30:00+01:00 is -1800 seconds.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(millis);
}

std::string claudeUserText(std::string text) {
  // Reminders go first, so that a wrapper that follows one is still found at the start of the
  // text. Empty text tells the caller that nothing is left to show.
  removeReminders(text);
  std::string_view kept = trimWhitespace(text);
  for (std::string_view wrapper : commandWrappers) {
    if (kept.starts_with(wrapper)) return {};
  }
  return std::string(kept);
}

std::optional<std::string> stopHookMessage(std::string_view metaContent) {
  constexpr std::string_view prefix = "Stop hook feedback:\n";
  // substr stops at the end of shorter content, which then simply differs from the prefix.
  if (metaContent.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(metaContent.substr(prefix.size()));
}

std::optional<std::string> corvaneHandOver(std::string_view text) {
  text = trimWhitespace(text);
  // No prefix gives nullopt, while a prefix with nothing after it gives an empty string: callers
  // can tell "not a hand-over" from "an empty one".
  if (!text.starts_with(corvaneHandOverPrefix)) return std::nullopt;
  return std::string(trimWhitespace(text.substr(corvaneHandOverPrefix.size())));
}

// Expects a notification followed directly by a reminder whose text is a hand-over; if one of
// these is absent, there is no message.
std::optional<std::string> corvaneWakeMessage(std::string_view text) {
  constexpr std::string_view notificationClose = "</task-notification>";
  std::size_t after = text.find(notificationClose);
  if (after == std::string_view::npos) return std::nullopt;
  std::string_view rest = trimWhitespace(text.substr(after + notificationClose.size()));
  if (!rest.starts_with(reminderOpen)) return std::nullopt;
  rest.remove_prefix(reminderOpen.size());
  // The last closing marker is taken, so a message that itself contains one is not cut short
  // there.
  std::size_t close = rest.rfind(reminderClose);
  if (close == std::string_view::npos) return std::nullopt;
  return corvaneHandOver(rest.substr(0, close));
}

std::vector<std::string> corvaneAttachmentMessages(const Json& attachment) {
  std::vector<std::string> messages;
  const Json* content = member(attachment, "content");
  if (stringText(member(attachment, "type")) != "hook_additional_context" ||
      stringText(member(attachment, "hookEvent")) != "Stop" || !content || !content->is_array()) {
    return messages;
  }
  // Elements that are not strings or not hand-overs are skipped and the rest keep their order. An
  // empty hand-over stays in the list and is dropped by addCorvaneUserItem.
  for (const Json& text : *content) {
    if (!text.is_string()) continue;
    if (auto message = corvaneHandOver(text.get_ref<const std::string&>())) {
      messages.push_back(std::move(*message));
    }
  }
  return messages;
}

void addCorvaneUserItem(std::string message, StepItems& pieces) {
  if (message.empty()) return;
  addUserPiece(std::move(message), 0, pieces);
  // Marks the piece that addUserPiece has just added at the end of the list.
  pieces.back().source = std::string(corvaneSource);
}

void addStopHookItem(std::string handed, StepItems& pieces) {
  // An empty hand-over takes this branch as well and yields no item, instead of showing its bare
  // prefix as the person's text.
  if (std::optional<std::string> message = corvaneHandOver(handed)) {
    addCorvaneUserItem(std::move(*message), pieces);
  } else {
    addClaudeUserItem(std::move(handed), 0, pieces);
  }
}

void addClaudeUserItem(std::string text, std::size_t images, StepItems& pieces) {
  text = claudeUserText(std::move(text));
  // Images alone are enough for an item, even when the text was only a reminder or command output.
  if (text.empty() && images == 0) return;
  addUserPiece(std::move(text), images, pieces);
}

// The order of the cases matters: a compact summary first, then texts of another origin or with an
// internal tag, then bracketed harness notes, and only what remains counts as the person's words.
// The image count is used only in that last case.
void addClaudeUserLine(std::string text, std::size_t images, const ClaudeUserLineSource& source,
                       StepItems& pieces) {
  if (source.compactSummary) {
    removeReminders(text);
    addMarkerPiece(compactedMarkerText, text, pieces);
    return;
  }
  // A view into text, so text may not be changed or moved until the last use of kept.
  std::string_view kept = trimWhitespace(text);
  std::string_view tag = internalTagOf(kept);
  // A missing origin kind counts as the person's own.
  bool otherOrigin = !source.originKind.empty() && source.originKind != "human";
  if (otherOrigin || !tag.empty()) {
    if (tag == "task-notification") {
      // A notification may carry a handed-over message behind it; that message is then shown in
      // place of the marker.
      if (std::optional<std::string> message = corvaneWakeMessage(kept)) {
        addCorvaneUserItem(std::move(*message), pieces);
        return;
      }
    }
    // The label is the summary if there is one, else the tag, else the origin kind. A
    // "task-notification" with the summary "Build done" is labelled "Build done", without it "task
    // notification".
    std::string said = spokenKind(!tag.empty() ? tag : std::string_view(source.originKind));
    std::optional<std::string_view> summary = summaryTag(kept);
    addMarkerPiece(summary ? *summary : std::string_view(said), kept, pieces);
    return;
  }
  // The whole text must be one bracket pair with something inside: "[paused]" gives "paused",
  // while "[]" and "[a] b [c]" go on as ordinary text. In the last one the first "]" is not the
  // final character.
  if (source.harnessRow && kept.size() > 2 && kept.front() == '[' && kept.back() == ']' &&
      kept.find(']') == kept.size() - 1) {
    addMarkerPiece(kept.substr(1, kept.size() - 2), {}, pieces);
    return;
  }
  addClaudeUserItem(std::move(text), images, pieces);
}

void addClaudeText(std::string_view text, std::string_view replyId, StepItems& pieces) {
  std::string_view kept = trimWhitespace(text);
  if (kept.empty()) return;
  ItemPiece& piece = pieces.emplace_back();
  piece.kind = ItemPiece::Kind::replyText;
  // This text is trimmed on both sides and cut to the limit, whereas runOn below keeps its full
  // length and leading whitespace.
  piece.text = truncateWithEllipsis(kept, maxItemTextChars);
  // Run together as the CLI prints a reply, so that the reply a resume posts is found the same.
  if (!replyId.empty()) piece.runOn = std::string(trimTrailingWhitespace(text));
  piece.replyId = std::string(replyId);
}

void addClaudeToolUse(ToolSummary tool, StepItems& pieces) {
  std::vector<ToolSummary> tools;
  tools.push_back(std::move(tool));
  // A list of one, so that the call goes through the same function as Antigravity's tool calls.
  addToolsAndText(std::move(tools), std::nullopt, pieces);
}

// Names are matched exactly, and an unknown tool gives an empty view. The views refer to literals,
// so they stay valid after the tool's name has been moved away.
std::string_view claudeToolTarget(std::string_view tool) {
  static constexpr std::array<std::array<std::string_view, 2>, 10> targets = {{
      {"Bash", "command"},
      {"Read", "file_path"},
      {"Edit", "file_path"},
      {"MultiEdit", "file_path"},
      {"Write", "file_path"},
      {"NotebookEdit", "notebook_path"},
      {"WebFetch", "url"},
      {"WebSearch", "query"},
      {"Glob", "pattern"},
      {"Grep", "pattern"},
  }};
  for (const auto& [name, key] : targets) {
    if (name == tool) return key;
  }
  return tool == "LS" ? "path" : std::string_view();
}

// Builds the summary from the first line of the target and of the description; blank ones are left
// out. The arguments' summary is kept in either case.
ToolSummary claudeToolSummary(std::string name, const std::optional<std::string>& target,
                              const std::optional<std::string>& description,
                              std::string argsSummary) {
  // Trimmed, its first line, cut; "…" after it when more lines follow.
  auto firstLine = [](std::string_view text) {
    // Trimming first means that a final line feed does not count as a further line: "ls\n" gives
    // "ls", while "ls\npwd" gives "ls …".
    text = trimWhitespace(text);
    std::size_t lineEnd = text.find('\n');
    std::string line(trimTrailingWhitespace(text.substr(0, lineEnd)));
    if (lineEnd != std::string_view::npos) line += " \u2026";
    // Cut after the mark was added, so the mark counts towards the limit.
    return truncateWithEllipsis(line, maxToolSummaryChars);
  };
  ToolSummary tool{std::move(name), std::move(argsSummary), {}, {}, {}};
  if (target && !trimWhitespace(*target).empty()) tool.text = firstLine(*target);
  if (description && !trimWhitespace(*description).empty()) {
    std::string said = firstLine(*description);
    // A description that only repeats the shown target is dropped.
    if (said != tool.text) tool.description = std::move(said);
  }
  return tool;
}

namespace {

// A block's "text" when it is a string.
std::optional<std::string> blockText(JsonSpan text) {
  if (!text.isString()) return std::nullopt;
  return decodeJsonString(text);
}

// The members of a content block that its items use; a repeated key keeps its last value.
struct Block {
  // Spans into the line, not copies; a member that the block lacks keeps its default span.
  JsonSpan type, text, name, input, id;
};

// Notes the object blocks of the content array at `array`; returns the end of its text.
const char* collectBlocks(const JsonWalker& walker, const char* array, std::vector<Block>& blocks) {
  return walker.forEachElementAt(array, [&](const char* block) {
    // The reference holds for the walk of this block, as the next one is added only after it ends.
    Block& fields = blocks.emplace_back();
    return walker.forEachMemberAt(block, [&](JsonSpan key, const char* value) {
      const char* valueEnd = walker.skipValue(value);
      // Only short keys matter; a tool result's or input's long values are passed over.
      std::forward_list<std::string> decodedKeys;
      // A decoded key lives in decodedKeys, so the name may be used only within this callback.
      std::string_view name = jsonKeyText(key, decodedKeys);
      JsonSpan* field = name == "type"    ? &fields.type
                        : name == "text"  ? &fields.text
                        : name == "name"  ? &fields.name
                        : name == "input" ? &fields.input
                        : name == "id"    ? &fields.id
                                          : nullptr;
      if (field) *field = JsonSpan{value, valueEnd};
      return valueEnd;
    });
  });
}

// Who wrote a scanned user line. Its "origin" is a small object, read only when it is not the
// person's own.
ClaudeUserLineSource userLineSource(const ScannedStep& step) {
  ClaudeUserLineSource source;
  source.compactSummary = step.compactSummary;
  source.harnessRow = jsonStringIs(JsonSpan::of(step.rowSource), "harness");
  // Comparing the raw text spares the usual line a parse. The same object written with spaces is
  // parsed, and its kind "human" is then treated as the person's too.
  if (!step.origin.empty() && step.origin.front() == '{' && step.origin != R"({"kind":"human"})") {
    // An origin that cannot be parsed leaves the kind empty, which counts as the person's own.
    if (std::optional<Json> origin = parseJson(step.origin)) {
      source.originKind = std::string(stringText(member(*origin, "kind")));
    }
  }
  return source;
}

// The pieces of a hook's additional context (isClaudeHookContext), which is small.
void addClaudeAttachmentItems(const ScannedStep& step, StepItems& pieces) {
  // Sidechain lines give no items, here as in addClaudeItems.
  if (step.hidden) return;
  std::optional<Json> attachment = parseJson(step.attachment);
  if (!attachment || !attachment->is_object()) return;
  for (std::string& message : corvaneAttachmentMessages(*attachment)) {
    addCorvaneUserItem(std::move(message), pieces);
  }
}

}  // namespace

// Walks only the top level of the attachment for its "type", the last one if repeated, so other
// attachments are told apart without building a JSON value.
bool isClaudeHookContext(std::string_view attachment, const JsonQuoteIndex* index) {
  JsonSpan value = JsonSpan::of(attachment);
  if (!value.present() || value.first() != '{') return false;
  JsonWalker walker(value.end, index);
  JsonSpan type;
  std::forward_list<std::string> decodedKeys;
  walker.forEachMemberAt(value.begin, [&](JsonSpan key, const char* member) {
    const char* end = walker.skipValue(member);
    if (jsonKeyText(key, decodedKeys) == "type") type = JsonSpan{member, end};
    return end;
  });
  return jsonStringIs(type, "hook_additional_context");
}

void addClaudeItems(const ScannedStep& step, const JsonQuoteIndex* index, StepItems& pieces) {
  if (step.kind == ScannedStep::Kind::claudeAttachment) {
    addClaudeAttachmentItems(step, pieces);
    return;
  }
  JsonSpan message = JsonSpan::of(step.message);
  if (step.hidden || !message.present() || message.first() != '{') return;
  JsonWalker walker(message.end, index);
  // The message is walked once: the blocks of its content are noted on the way, as the longest
  // values (tool results) are passed over.
  JsonSpan content, id;
  thread_local std::vector<Block> blocks;
  // Clearing keeps the capacity for the next line and drops the spans of the previous one, whose
  // text may be gone.
  blocks.clear();
  std::forward_list<std::string> decodedKeys;
  walker.forEachMemberAt(message.begin, [&](JsonSpan key, const char* value) {
    std::string_view name = jsonKeyText(key, decodedKeys);
    if (name == "content") {
      // A repeated "content" replaces the earlier one, so the blocks noted for that one must go.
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
  // Interpretation starts only now, because "id" may follow "content" in the message and the
  // pieces of a reply need it.
  bool user = step.kind == ScannedStep::Kind::claudeUser;
  ClaudeUserLineSource source;
  if (user) source = userLineSource(step);
  if (step.meta) {
    // Of the meta lines, only a user line with string content can give an item, and only when it
    // is stop hook feedback.
    if (!user || !content.isString()) return;
    if (auto handed = stopHookMessage(decodeJsonString(content))) {
      addStopHookItem(std::move(*handed), pieces);
    }
    return;
  }
  if (content.isString()) {
    if (user) {
      addClaudeUserLine(decodeJsonString(content), 0, source, pieces);
    } else {
      addClaudeText(decodeJsonString(content), id.isString() ? decodeJsonString(id) : std::string(),
                    pieces);
    }
    return;
  }
  if (!content.present() || content.first() != '[') return;
  std::string text;
  std::size_t images = 0;
  // Taken once for the line, so each text block of a reply carries the same id.
  std::string replyId = !user && id.isString() ? decodeJsonString(id) : std::string();
  for (const Block& block : blocks) {
    if (jsonStringIs(block.type, "text")) {
      if (std::optional<std::string> piece = blockText(block.text)) {
        if (user) {
          // Added only once there is text, so a leading empty block leaves no separator. The
          // blocks of a user line are joined into one text, while those of an assistant become
          // separate pieces.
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
      thread_local ToolArgs args;
      if (block.input.present() && block.input.first() == '{') {
        args.read(walker, block.input.begin);
      } else {
        // The arguments are kept between calls; without this, a call whose input is no object
        // would show those of the call before it.
        args.clear();
      }
      std::string_view target = claudeToolTarget(tool);
      // Asked before the name is moved into the summary below.
      bool startsSubagent = isClaudeSubagentTool(tool);
      ToolSummary summary = claudeToolSummary(
          std::move(tool), target.empty() ? std::nullopt : args.lastString(target),
          args.lastString("description"), args.summary());
      if (startsSubagent && block.id.isString()) summary.callId = decodeJsonString(block.id);
      addClaudeToolUse(std::move(summary), pieces);
    }
  }
  // Called once for all blocks. An ordinary line that holds only tool results arrives with empty
  // text and no images, and gives no item.
  if (user) addClaudeUserLine(std::move(text), images, source, pieces);
}

}  // namespace corvane
