// How Claude Code's transcript lines become conversation items.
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
//     the whole), a tool_use block is folded into the "work" item that ends the list, shown by
//     what the tool does to what (claudeToolSummary), a call that starts a subagent with its id
//     (see claude_subagents.h); thinking gives nothing.
// A meta user line shows only a message a Stop hook handed to the session. User lines the CLI
// wrote itself are "marker" items, not the person's words (claudeUserLineItems). Of the CLI's
// "attachment" lines only a Stop hook's additional context that hands over a page message shows.
// A message handed over from the page, in any of the forms the CLI records it in, is a "user"
// item with source "corvane", its text the message alone. A line is dated by its "timestamp".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/convo_item.h"
#include "agents/transcript_line.h"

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

// A message handed to the session by a Stop hook's block decision, which the CLI records as a
// meta user line "Stop hook feedback:\n<text>": the text; nothing for every other meta line.
std::optional<std::string> stopHookMessage(std::string_view metaContent);

// How a message the page said to a session begins when Corvane hands it over (at Stop as the
// hook's additional context, or by the idle waiter, whose installed "rewakeMessage" in
// cli/lib/claude-settings.mjs is this text), so that the model and the terminal read it as the
// user's, sent from Corvane.
inline constexpr std::string_view corvaneHandOverPrefix =
    "The user sent this from the Corvane page:";
// The source of a user item whose message was handed over from the page.
inline constexpr std::string_view corvaneSource = "corvane";

// The message of a text that starts with corvaneHandOverPrefix (white space before it allowed):
// what follows it, trimmed; nothing for any other text.
std::optional<std::string> corvaneHandOver(std::string_view text);

// The page's message in the user line the idle waiter's wake becomes: a task notification
// followed by a system reminder that starts with corvaneHandOverPrefix; the message is what
// follows the prefix up to the last closing of a system reminder, trimmed.
std::optional<std::string> corvaneWakeMessage(std::string_view text);

// The page's messages in a Claude Code attachment (the parsed "attachment" of a line of type
// "attachment"): the texts of a Stop hook's additional context ("type"
// "hook_additional_context", "hookEvent" "Stop", "content" a list of strings) that are Corvane's
// hand-overs, as corvaneHandOver gives them.
std::vector<std::string> corvaneAttachmentMessages(const Json& attachment);

// The argument that says what a Claude Code tool works on: "command" for Bash, "file_path" for
// Read, Edit, MultiEdit and Write, "notebook_path" for NotebookEdit, "url" for WebFetch, "query"
// for WebSearch, "pattern" for Glob and Grep, "path" for LS; empty for other tools.
std::string_view claudeToolTarget(std::string_view tool);

// A tool call as its line shows it, from its target argument's string value, its "description"
// argument's and the summary of all its arguments: the target's first line, trimmed and cut (with
// "…" when more lines follow), else the summary; the description's first line the same way,
// apart, when it is not blank and says something else.
ToolSummary claudeToolSummary(std::string name, const std::optional<std::string>& target,
                              const std::optional<std::string>& description,
                              std::string argsSummary);

// Adds the "user" piece when the text (as claudeUserText gives it) or the image count is not
// empty.
void addClaudeUserItem(std::string text, std::size_t images, StepItems& pieces);
// Adds the "user" piece of a message handed over from the page (source "corvane").
void addCorvaneUserItem(std::string message, StepItems& pieces);
// Adds the "user" piece of a message a Stop hook's block decision handed over (stopHookMessage):
// from Corvane when it is a hand-over (corvaneHandOver), else as the person's.
void addStopHookItem(std::string handed, StepItems& pieces);
// Adds a reply's text block, which runs on the "text" item that ends the list when that is of the
// same reply.
void addClaudeText(std::string_view text, std::string_view replyId, StepItems& pieces);
// Adds a tool call, folded into the "work" item that ends the list or a new one.
void addClaudeToolUse(ToolSummary tool, StepItems& pieces);

// What a user line tells of who wrote it.
struct ClaudeUserLineSource {
  bool compactSummary = false;  // "isCompactSummary" true
  std::string originKind;       // "origin"."kind" when a string, else empty
  bool harnessRow = false;      // "rowSource" "harness"
};

// Marker texts.
inline constexpr std::string_view compactedMarkerText = "conversation compacted";

// Adds the pieces of a user line's joined text and images:
//   - a compact summary: a marker "conversation compacted", the summary (system reminders
//     removed) its detail;
//   - the idle waiter's wake (a task notification holding a page message, corvaneWakeMessage):
//     the message as the user's, from Corvane;
//   - a line of another origin than "human", or whose text starts (after an optional "[...]"
//     prefix) with a tag the CLI puts into the conversation itself (<task-notification>,
//     <agent-message>, <cross-session-message>, <system-note>, <wake>, <relay>): a marker saying
//     the text of its <summary>, else what kind of line it is ("task notification"), the text
//     its detail;
//   - a note of the CLI's own ("rowSource" "harness") that is one bracketed text, such as
//     "[Request interrupted by user]": a marker saying that text;
//   - else the "user" piece, as addClaudeUserItem adds it.
void addClaudeUserLine(std::string text, std::size_t images, const ClaudeUserLineSource& source,
                       StepItems& pieces);

// Whether the raw "attachment" value of an attachment line, in a line checked by the scanner, is
// an object whose "type" is "hook_additional_context": the one attachment that can give items.
// `index` is the line's quote index, when valid. Other attachments (some are large: the system
// prompt, the skills) are neither parsed nor dated.
bool isClaudeHookContext(std::string_view attachment, const JsonQuoteIndex* index);

// Adds the pieces of a scanned "user", "assistant" or "attachment" line; `index` is its quote
// index, when valid.
void addClaudeItems(const ScannedStep& step, const JsonQuoteIndex* index, StepItems& pieces);

}  // namespace corvane
