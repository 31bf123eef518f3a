// How Codex CLI's rollout lines become conversation items.
//
// A rollout line is {"timestamp","ordinal","type","payload"}; only lines of type "response_item"
// give items (session_meta, turn_context, world_state, token_usage_record and the event_msg lines
// that repeat the same messages give none), dated by their "timestamp". By the payload's "type":
//   - "message" of role "user": its "input_text" parts, joined, are what the person wrote, its
//     "input_image" parts are counted; the context Codex sends as user messages itself (texts
//     starting "<environment_context>" and the like) is not shown, and a message a Stop hook
//     handed to the session ("<hook_prompt …>text</hook_prompt>") shows as its text;
//   - "message" of role "assistant": its "output_text" parts make a "text" item;
//   - "function_call": a tool call folded into the "work" item that ends the list, shown by its
//     name and what it runs ("cmd" of exec_command, else the summary of its arguments, which are
//     JSON text in a string);
//   - anything else (developer messages, reasoning, the calls' outputs) gives nothing: a call's
//     output belongs to the work item its call is in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/convo_item.h"
#include "agents/transcript_line.h"

namespace corvane {

// The user text as the person wrote it: trimmed; the text of a Stop hook's message; empty for
// the context Codex writes as user messages.
std::string codexUserText(std::string_view text);

// A function call as its line shows it, from its name and its "arguments" text.
ToolSummary codexToolSummary(std::string name, std::string_view arguments);

// Adds the pieces of a scanned "response_item" line.
void addCodexItems(const ScannedStep& step, const JsonQuoteIndex* index, StepItems& pieces);

}  // namespace corvane
