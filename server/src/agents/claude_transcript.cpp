/*
 * Turns parsed Claude Code transcript lines into item pieces, and their timestamps into Unix
 * milliseconds. A line is first sifted: sidechain lines give nothing, and neither do meta lines
 * other than Stop hook messages. A user message is then gathered into one piece, while an
 * assistant's blocks are passed on one by one in their order. Reminders, command wrappers and
 * outer whitespace are removed in the adding functions, so callers hand over raw text. No state is
 * kept between calls; results go only into the caller's list.
 */
#include "agents/claude_transcript.h"

#include <array>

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

// A missing or non-string value reads as empty. The view points into the Json value, so it must
// not outlive it.
std::string_view stringOf(const Json* value) {
  return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                     : std::string_view();
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so that a leap day is the last day of its year; January and
  // February belong to the year before. For 1970-01-01 that gives year 1969, era 4, year of era
  // 369 and day of year 306, so 584388 + 135080 - 719468 = 0.
  year -= month <= 2;
  std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// `count` decimal digits at `at` as a number; nothing when they are not digits.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  // This bounds check lets callers ask for digits past the end of a short text.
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

// The month must already be known to be 1 to 12, as it indexes the table.
unsigned daysInMonth(unsigned year, unsigned month) {
  static constexpr std::array<unsigned, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// Deletes every complete system reminder, first opening to first closing.
void removeReminders(std::string& text) {
  for (;;) {
    std::size_t open = text.find(reminderOpen);
    std::size_t close = text.find(reminderClose);
    // A closing tag that comes before the first opening one ends the removal, and the rest of the
    // text stays as it is.
    if (open == std::string::npos || close == std::string::npos || close <= open) return;
    text.erase(open, close + reminderClose.size() - open);
  }
}

void appendJoined(std::string& joined, std::string_view text) {
  if (!joined.empty()) joined += claudeUserBlockSeparator;
  joined += text;
}

}  // namespace

bool isClaudeLineType(std::string_view type) {
  return type == "user" || type == "assistant";
}

std::optional<std::uint64_t> isoTimeMillis(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // The digit tests must come first: a second read at 17 proves that the text has 19 characters,
  // so the separators can be indexed.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  // The month is tested before daysInMonth uses it. Second 60, a leap second, is let through and
  // counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < text.size() && text[at] == '.') {
    std::size_t start = ++at;
    // The scale runs 100, 10, 1, 0, so digits after the third are read but add nothing: ".5" gives
    // 500 and ".1939" gives 193.
    std::int64_t scale = 100;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      millis += (text[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  std::int64_t offsetMinutes = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    auto offsetHours = digits(text, at + 1, 2), offsetMins = digits(text, at + 4, 2);
    // Minutes found at `at + 4` prove that the colon's place exists. An offset without a colon,
    // such as +0100, is refused.
    if (!offsetHours || !offsetMins || text[at + 3] != ':' || *offsetHours > 23 ||
        *offsetMins > 59) {
      return std::nullopt;
    }
    offsetMinutes =
        (text[at] == '+' ? 1 : -1) * static_cast<std::int64_t>(*offsetHours * 60 + *offsetMins);
    at += 6;
  }
  if (at != text.size()) return std::nullopt;
  // Local time is ahead of UTC by a positive offset, so the offset is subtracted:
  // 1970-01-01T00:30:00+01:00 gives -1800 seconds and is refused below, before the cast to
  // unsigned could wrap it.
  std::int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
                         *second - offsetMinutes * 60;
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(millis);
}

std::string claudeUserText(std::string text) {
  // Reminders go first, so that a command wrapper behind one is still found at the start. A
  // wrapper further inside the text does not hide it.
  removeReminders(text);
  std::string_view kept = trimWhitespace(text);
  for (std::string_view wrapper : commandWrappers) {
    if (kept.starts_with(wrapper)) return {};
  }
  return std::string(kept);
}

std::optional<std::string> stopHookMessage(std::string_view metaContent) {
  constexpr std::string_view prefix = "Stop hook feedback:\n";
  if (metaContent.substr(0, prefix.size()) != prefix) return std::nullopt;
  return std::string(metaContent.substr(prefix.size()));
}

void addClaudeUserItem(std::string text, std::size_t images, StepItems& pieces) {
  text = claudeUserText(std::move(text));
  // A message with images stays even when its text was filtered away to nothing.
  if (text.empty() && images == 0) return;
  ItemPiece& piece = pieces.emplace_back();
  piece.kind = ItemPiece::Kind::user;
  piece.text = truncateWithEllipsis(text, maxItemTextChars);
  piece.images = images;
}

void addClaudeText(std::string_view text, std::string_view replyId, StepItems& pieces) {
  std::string_view kept = trimWhitespace(text);
  if (kept.empty()) return;
  ItemPiece& piece = pieces.emplace_back();
  piece.kind = ItemPiece::Kind::replyText;
  piece.text = truncateWithEllipsis(kept, maxItemTextChars);
  // Run together as the CLI prints a reply, so that the reply a resume posts is found the same.
  if (!replyId.empty()) piece.runOn = std::string(trimTrailingWhitespace(text));
  piece.replyId = std::string(replyId);
}

void addClaudeToolUse(ToolSummary tool, StepItems& pieces) {
  std::vector<ToolSummary> tools;
  tools.push_back(std::move(tool));
  addPlannerItems(std::move(tools), std::nullopt, pieces);
}

// Without a usable timestamp the caller dates the line by its place among the steps instead.
std::optional<std::uint64_t> claudeLineTime(const Json& line) {
  const Json* timestamp = member(line, "timestamp");
  if (!timestamp || !timestamp->is_string()) return std::nullopt;
  return isoTimeMillis(timestamp->get_ref<const std::string&>());
}

void addClaudeLineItems(const Json& line, StepItems& pieces) {
  if (isTrue(member(line, "isSidechain"))) return;
  const Json* message = member(line, "message");
  if (!message || !message->is_object()) return;
  const Json* content = member(*message, "content");
  bool user = stringOf(member(line, "type")) == "user";
  // Meta lines are settled before the ordinary user branch, which would otherwise show them as the
  // person's words.
  if (isTrue(member(line, "isMeta"))) {
    if (!user || !content || !content->is_string()) return;
    if (auto handed = stopHookMessage(content->get_ref<const std::string&>())) {
      addClaudeUserItem(std::move(*handed), 0, pieces);
    }
    return;
  }
  if (user) {
    if (content && content->is_string()) {
      addClaudeUserItem(content->get<std::string>(), 0, pieces);
      return;
    }
    if (!content || !content->is_array()) return;
    std::string text;
    std::size_t images = 0;
    // Tool results match neither type, so a line holding only those ends with no text and no
    // images and adds nothing.
    for (const Json& block : *content) {
      std::string_view type = stringOf(member(block, "type"));
      if (type == "text") {
        if (const Json* blockText = member(block, "text"); blockText && blockText->is_string()) {
          appendJoined(text, blockText->get_ref<const std::string&>());
        }
      } else if (type == "image") {
        ++images;
      }
    }
    addClaudeUserItem(std::move(text), images, pieces);
    return;
  }
  // Whatever is not a user line is read as an assistant's here, so the caller must have checked
  // the type.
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
      // A tool call without a name is skipped, while one without input is kept with an empty
      // summary.
      if (name.empty()) continue;
      const Json* input = member(block, "input");
      addClaudeToolUse({std::string(name), input ? summarizeToolCall(*input) : std::string()},
                       pieces);
    }
  }
}

}  // namespace corvane
