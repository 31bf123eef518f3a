// How a Gemini CLI chat file becomes conversation items.
//
// The file (~/.gemini/tmp/<project id>/chats/session-*.jsonl) is appended only, and later lines
// change what earlier ones said, so it is read whole into its list of messages first:
//   - a line with a string "$rewindTo" removes that message and every one after it (all of them
//     when the id is not in the list);
//   - a line with a string "id" is a message: a new id goes to the end, a known one replaces the
//     message in place (the CLI writes a model turn again once its tools have run);
//   - a "$set" (or a metadata line) with a "messages" array replaces the whole list (the CLI
//     writes it at the start of a chat and again on each resume, with every date set to the
//     resume's: a message keeps the date it had when first seen);
//   - other lines, and lines that are not JSON objects, change nothing.
// An older chat, one JSON object with a "messages" array, is read as that list.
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
#pragma once

#include <string_view>
#include <vector>

#include "agents/convo_item.h"

namespace corvane {

std::vector<ConvoItem> geminiChatItems(std::string_view text);

// The argument that says what a Gemini CLI tool acts on: "command" for run_shell_command; empty
// for other tools (their arguments' summary shows them).
std::string_view geminiToolTarget(std::string_view tool);

}  // namespace corvane
