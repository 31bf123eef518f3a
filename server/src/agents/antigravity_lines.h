// How Antigravity's transcript steps become conversation items.
//
// A "USER_INPUT" step's "content" is the person's request: the part between the request markers
// when it has them, metadata blocks removed, trimmed. A "PLANNER_RESPONSE" step's tool calls
// ("tool_calls": objects with a "name" and "args") fold into the "work" item that ends the list,
// each shown by the summary of its arguments, and its "content" becomes a "text" item. Steps
// carry no time: the reader dates them by their number.
#pragma once

#include <string>
#include <string_view>

#include "agents/convo_item.h"
#include "agents/transcript_line.h"

namespace corvane {

// A user message's request text: the part between the request markers, metadata blocks
// removed, trimmed; empty when nothing is left.
std::string userRequestText(std::string_view content);

// Adds the pieces of a scanned "USER_INPUT" or "PLANNER_RESPONSE" step.
void addAntigravityItems(const ScannedStep& step, const JsonQuoteIndex* index, StepItems& pieces);

}  // namespace corvane
