// Claude Code lines read from their raw text: what claudeLineToConvoItems makes of a parsed line,
// made of the "message" that the transcript scanner found in a checked line.
#pragma once

#include <cstdint>
#include <vector>

#include "agents/antigravity.h"
#include "agents/antigravity_scan.h"

namespace corvane {

// Appends the items of a scanned "user" or "assistant" line.
void appendScannedClaudeItems(const ScannedStep& step, std::uint64_t at,
                              std::vector<ConvoItem>& items);

}  // namespace corvane
