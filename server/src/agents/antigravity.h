// What the server knows about Antigravity's files: its chats, their transcripts, and how one
// transcript step becomes conversation items.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/saved_chat.h"
#include "util/json.h"

namespace corvane {

inline constexpr std::size_t maxItemTextChars = 6000;
inline constexpr std::size_t maxToolSummaryChars = 140;

// Argument keys that describe a tool call best, most telling first.
inline constexpr std::array<std::string_view, 12> summaryKeys = {
    "toolSummary", "focus", "description", "command", "CommandLine", "file_path",
    "Path",        "path",  "pattern",     "url",     "query",       "prompt"};

// True when the chat's brain folder exists below the home folder.
bool isAntigravityChat(const std::string& chatId);
// The entry says so ("hookControlled" true without a Claude client, or "client" "antigravity"),
// else the disk decides.
bool isAntigravityEntry(const SavedChat& entry, const std::string& chatId);
// <home>/.gemini/antigravity/brain/<id>/.system_generated/logs/transcript.jsonl, or nothing
// without a home folder.
std::optional<std::filesystem::path> antigravityTranscriptPath(const std::string& chatId);

// A chat id names one folder or file below the agents' folders only when it is a single plain
// name: not empty, not "." or "..", without separators, drive colons or NUL.
bool isPlainChatId(std::string_view chatId);

// Appends to (or extends the last "work" item of) `items` for one transcript step.
void stepToItems(const Json& step, std::uint64_t at, Json& items);
// A one-line summary of a tool call's arguments.
std::string summarizeToolCall(const Json& args);
// The text when it has at most n characters, else its first n followed by "…".
std::string truncateWithEllipsis(std::string_view text, std::size_t n);

// The pieces of stepToItems, shared with the transcript line scanner so that both produce the
// same items. Items are built as ConvoItems first: the reader folds them and cuts them to the
// newest before any of them becomes JSON.

struct ToolSummary {
  std::string name;
  std::string text;
};

struct ConvoItem {
  enum class Kind { user, work, text };
  Kind kind = Kind::text;
  std::uint64_t at = 0;
  std::uint64_t end = 0;           // "work": the date of the last step folded into it
  std::string text;                // "user" and "text"
  std::vector<ToolSummary> tools;  // "work"
  std::size_t images = 0;          // "user": the images sent with it
  std::string replyId;             // "text" of a Claude Code reply: the reply it belongs to

  // A "user" or "text" item.
  static ConvoItem withText(Kind kind, std::uint64_t at, std::string text) {
    ConvoItem item;
    item.kind = kind;
    item.at = at;
    item.text = std::move(text);
    return item;
  }
  static ConvoItem work(std::uint64_t at, std::vector<ToolSummary> tools) {
    ConvoItem item;
    item.kind = Kind::work;
    item.at = at;
    item.end = at;
    item.tools = std::move(tools);
    return item;
  }
};

// What one step adds to the conversation, before it is dated and joined to the items before it.
// Reading a step gives its pieces with every text already cleaned and cut, so that a step read
// once becomes items again cheaply: a transcript's steps are read once and shown many times.
struct ItemPiece {
  enum class Kind {
    user,       // a "user" item
    tools,      // tool calls: folded into the "work" item that ends the list, else a new one
    text,       // a "text" item
    replyText,  // a text block of a Claude Code reply: runs on the "text" item of the same reply
                // that ends the list, else a new "text" item
  };
  Kind kind = Kind::text;
  std::string text;     // user, text, replyText: the new item's text
  std::string runOn;    // replyText: the block's text as it runs on the reply's text before it
  std::string replyId;  // replyText
  std::size_t images = 0;
  std::vector<ToolSummary> tools;  // tools
};
using StepItems = std::vector<ItemPiece>;

// Appends the items of a step's pieces, dated `at`, to `items` or folds them into its last one.
void appendStepItems(const StepItems& pieces, std::uint64_t at, std::vector<ConvoItem>& items);
// The pieces stepToItems makes of a step; Claude Code's lines too (claude_transcript.h).
StepItems stepItemsOf(const Json& step);
// Both of the above.
void stepToConvoItems(const Json& step, std::uint64_t at, std::vector<ConvoItem>& items);
// A user message's request text: the part between the request markers, metadata blocks
// removed, trimmed; empty when nothing is left.
std::string userRequestText(std::string_view content);
// Adds the "user" item for a non-empty request text.
void addUserItem(std::string requestText, StepItems& pieces);
// Adds the tool calls (possibly none), then the "text" item when `content` holds more than white
// space.
void addPlannerItems(std::vector<ToolSummary> tools, std::optional<std::string> content,
                     StepItems& pieces);
// The summary one string argument gives, or nothing when it is blank once cleaned.
std::optional<std::string> summaryOfValue(std::string_view value);
// The item as JSON: {"at","images","kind","text"}, {"at","end","kind","tools"} with
// {"name","text"} tools, or {"at","kind","text"}.
Json convoItemJson(ConvoItem item);
// What dumpJson writes for convoItemJson(item), written straight from the item: for items written
// in bulk.
void appendConvoItemText(std::string& out, const ConvoItem& item);
// "user", "work" or "text".
std::string_view convoKindName(ConvoItem::Kind kind);
// Appends the item to JSON items, folding a "work" item into a "work" item that ends them.
void appendConvoItem(ConvoItem item, Json& items);

}  // namespace corvane
