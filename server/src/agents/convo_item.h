// The conversation items every agent's transcript becomes: "user" (what the person wrote), "text"
// (what the agent answered), "work" (the tool calls in between, folded into one item) and
// "marker" (what the agent's program noted in the conversation itself, such as a compaction). A
// transcript line becomes item pieces (one file per transcript format); the pieces of the lines
// in order, each dated, fold into items here, and items become the JSON the page reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace corvane {

inline constexpr std::size_t maxItemTextChars = 6000;
inline constexpr std::size_t maxToolSummaryChars = 140;

// One tool call of a "work" item: the tool's name, what it does to what (the shown text), and the
// call's own description of itself, when it has one that says more (for a tooltip). A call that
// started a subagent keeps its id, to find the subagent by, and gets a line of what the subagent
// did once that is read.
struct ToolSummary {
  std::string name;
  std::string text;
  std::string description;
  std::string subagent;  // what the subagent the call started did; empty when unknown
  std::string callId;    // the call's id, only where it may start a subagent; not shown
};

struct ConvoItem {
  enum class Kind { user, work, text, marker };
  Kind kind = Kind::text;
  std::uint64_t at = 0;
  std::uint64_t end = 0;           // "work": the date of the last step folded into it
  std::string text;                // "user", "text" and "marker" (what the marker says)
  std::string detail;              // "marker": what it stands for, folded (may be empty)
  std::vector<ToolSummary> tools;  // "work"
  std::size_t images = 0;          // "user": the images sent with it
  std::string source;              // "user": where it came from when not typed, e.g. "corvane"
  std::string replyId;             // "text" of a reply written in blocks: the reply it belongs to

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

// What one line adds to the conversation, before it is dated and joined to the items before it.
// A line's pieces have every text already cleaned and cut, so that a line read once becomes items
// again cheaply: a transcript's lines are read once and shown many times.
struct ItemPiece {
  enum class Kind {
    user,       // a "user" item
    tools,      // tool calls: folded into the "work" item that ends the list, else a new one
    text,       // a "text" item
    replyText,  // a text block of a reply: runs on the "text" item of the same reply that ends
                // the list, else a new "text" item
    marker,     // a "marker" item: a line the CLI wrote itself (a compact summary, a task's
                // notification, an interruption), shown small, its text folded under it
  };
  Kind kind = Kind::text;
  std::string text;     // user, text, replyText: the new item's text
  std::string runOn;    // replyText: the block's text as it runs on the reply's text before it
  std::string replyId;  // replyText
  std::string detail;   // marker
  std::string source;   // user: where it came from when not typed
  std::size_t images = 0;
  std::vector<ToolSummary> tools;  // tools
};
using StepItems = std::vector<ItemPiece>;

// Appends the items of a line's pieces, dated `at`, to `items` or folds them into its last one.
void appendStepItems(const StepItems& pieces, std::uint64_t at, std::vector<ConvoItem>& items);

// Adds a "user" piece with the text (cut to maxItemTextChars) and image count.
void addUserPiece(std::string text, std::size_t images, StepItems& pieces);
// Adds the tool calls (possibly none), then a "text" piece when `content` holds more than white
// space (trimmed and cut).
void addToolsAndText(std::vector<ToolSummary> tools, std::optional<std::string> content,
                     StepItems& pieces);

// Adds a "marker" piece saying `text` (its first line, cut to maxToolSummaryChars) with `detail`
// (trimmed, cut to maxItemTextChars).
void addMarkerPiece(std::string_view text, std::string_view detail, StepItems& pieces);

// The text when it has at most n characters, else its first n followed by "…".
std::string truncateWithEllipsis(std::string_view text, std::size_t n);
// The summary one string argument of a tool call gives: cleaned of white space and double quotes
// at both ends, its first line, cut; nothing when it is blank once cleaned.
std::optional<std::string> summaryOfValue(std::string_view value);

// The item as JSON: {"at","images","kind","source","text"} ("source" only when there is one),
// {"at","end","kind","tools"} with
// {"description","name","subagent","text"} tools ("description" and "subagent" only when not
// empty), or
// {"at","kind","text"}, or {"at","detail","kind","text"} ("detail" only when not empty) for a
// "marker".
Json convoItemJson(ConvoItem item);
// What dumpJson writes for convoItemJson(item), written straight from the item: for items written
// in bulk.
void appendConvoItemText(std::string& out, const ConvoItem& item);
// "user", "work", "text" or "marker".
std::string_view convoKindName(ConvoItem::Kind kind);

}  // namespace corvane
