// How a Gemini CLI chat's files become conversation items.
//
// A chat is one or more files (~/.gemini/tmp/<project id>/chats/session-<time>-<id8>.jsonl, an
// older chat's .json among them; gemini_chat_file.h finds them), each appended only. Later lines
// change what earlier ones said, so each file is read whole, in the order they were written, into
// its list of messages first:
//   - a line with a string "$rewindTo" removes that message and every one after it (all of them
//     when the id is not in the list);
//   - a line with a string "id" is a message: a new id goes to the end, a known one replaces the
//     message in place (the CLI writes a model turn again once its tools have run);
//   - a "$set" (or a metadata line) with a "messages" array replaces the whole list (the CLI
//     writes it at the start of a chat and again on each resume, with every date set to the
//     resume's: a message keeps the date it had when first seen);
//   - other lines, and lines that are not JSON objects, change nothing.
// An older chat, a file that is one JSON object with a "messages" array, is read as that list.
// A line is taken in once its line feed is written (the CLI writes each line whole).
// The chat is the list of the last file that shows anything: each run of the CLI starts a file of
// its own (named for the minute it starts in) with the session context alone, and a resume then
// goes on in the file it resumed (an older .json chat in a .jsonl file that copies it whole), so a
// later file is either such a stub or all of the chat. A message is dated as in the first file
// that holds it.
// Then each message in order gives items:
//   - "user": the text of its content (a string, or the "text" parts joined), trimmed; nothing
//     when it is blank (a tool's result sent back) or internal (it starts with
//     "<session_context>", "<hook_context>", "/" or "?"). A message handed over at the end of a
//     turn is shown as what was sent (its "content", not its "displayContent");
//   - "gemini": its text, then its tool calls ("toolCalls", or the "functionCall" parts of its
//     content as a resume rewrites it) folded into the "work" item that ends the list, each
//     shown by what it acts on (geminiToolTarget), else by the summary of its arguments;
//   - other types ("info", "error", "warning") give nothing.
// A message is dated by its "timestamp", a tool call by its own when it has one.
// A file grown at its end is read on from where the last read stopped (WholeChatReader).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agents/convo_item.h"
#include "agents/gemini_record.h"
#include "agents/whole_chat.h"
#include "util/json.h"

namespace corvane {

// How a line of a chat file becomes the record it holds: geminiRecord (gemini_record.h), which
// reads only what the items use, or the plain parser (the tests' reference).
using GeminiRecordOf = std::optional<Json> (*)(std::string_view line);

// A reader of a chat's files in order (WholeChatReader), as read above.
std::unique_ptr<WholeChatReader> newGeminiChatReader(GeminiRecordOf recordOf);
std::unique_ptr<WholeChatReader> newGeminiChatReader();

// The items of a chat's files, read in the order given (each may end without a line feed).
std::vector<ConvoItem> geminiChatItems(std::span<const std::string_view> files,
                                       GeminiRecordOf recordOf = geminiRecord);
// The items of a chat held in one file.
std::vector<ConvoItem> geminiChatItems(std::string_view text);

// The argument that says what a Gemini CLI tool acts on: "command" for run_shell_command; empty
// for other tools (their arguments' summary shows them).
std::string_view geminiToolTarget(std::string_view tool);

}  // namespace corvane
