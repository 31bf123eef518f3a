// Claude Code lines read from their raw text: what claudeLineToConvoItems makes of a parsed line,
// made of the "message" that the transcript scanner found in a checked line.
#pragma once

#include <cstdint>
#include <vector>

#include "agents/antigravity.h"
#include "agents/antigravity_scan.h"

namespace corvane {

// Adds the items of a scanned "user" or "assistant" line; `index` is its quote index, when valid.
void addScannedClaudeItems(const ScannedStep& step, StepItems& pieces,
                           const JsonQuoteIndex* index = nullptr);

}  // namespace corvane
