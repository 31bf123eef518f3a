// How Claude Code transcript lines become conversation items, beside Antigravity's steps.
//
// A line is Claude Code's when its "type" is "user" or "assistant"; its other kinds (attachments,
// queue and request records, summaries ...) give nothing. A shown line is neither meta
// ("isMeta" true) nor a sidechain's ("isSidechain" true) and has a "message" object:
//   - user: "content" is a string or an array of blocks; its text blocks are what the person
//     wrote (system reminders removed, trimmed), its image blocks are counted, its tool results
//     (the answers to tool calls) are not shown; the texts the CLI writes for commands and their
//     output are not shown either;
//   - assistant: one or more blocks of a reply ("message"."id"): a text block makes a "text"
//     item or runs on the one before it when that is of the same reply (trimmed at both ends of
//     the whole), a tool_use block is folded
//     into the "work" item that ends the list, as Antigravity's tool calls are; thinking gives
//     nothing.
// A line is dated by its "timestamp". The plain functions here take parsed lines; the
// transcript scanner (antigravity_scan.h) reads the same out of the raw text with the same
// appending functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/antigravity.h"
#include "util/json.h"

namespace corvane {

// The text blocks of a user message are joined with this; a reply's run together, as the CLI
// prints them.
inline constexpr std::string_view claudeUserBlockSeparator = "\n\n";

// "user" or "assistant".
bool isClaudeLineType(std::string_view type);

// Milliseconds since the Unix epoch of an ISO 8601 time such as 2026-12-21T03:08:42.193Z (an
// offset such as +01:00 in place of Z, or none, which counts as UTC); nothing when the text is
// not such a time or lies before 1970.
std::optional<std::uint64_t> isoTimeMillis(std::string_view text);

// A user line's joined text blocks as the person wrote them: system reminders removed, trimmed;
// empty for a command wrapper the CLI inserted.
std::string claudeUserText(std::string text);

// A message handed to the session by a Stop hook's block decision (what the page says to a
// working chat), which the CLI records as a meta user line "Stop hook feedback:\n<text>": the
// text; nothing for every other meta line.
std::optional<std::string> stopHookMessage(std::string_view metaContent);

// Adds the "user" item when the text (as claudeUserText gives it) or the image count is not empty.
void addClaudeUserItem(std::string text, std::size_t images, StepItems& pieces);
// Adds a reply's text block, which runs on the "text" item that ends the list when that is of the
// same reply.
void addClaudeText(std::string_view text, std::string_view replyId, StepItems& pieces);
// Adds a tool call, folded into the "work" item that ends the list or a new one.
void addClaudeToolUse(ToolSummary tool, StepItems& pieces);

// The plain reading of a parsed line whose "type" is a Claude Code one: its time, and its items.
std::optional<std::uint64_t> claudeLineTime(const Json& line);
void addClaudeLineItems(const Json& line, StepItems& pieces);

}  // namespace corvane
