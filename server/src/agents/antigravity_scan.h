// The transcript reader's fast path: one transcript line read with exactly the outcome of
// parseJson followed by stepToItems, but walking the text instead of building a JSON value for
// the parts a step does not use. Every snapshot that shows a transcript reads up to 2 MB of it
// while registryLock is held, so this is the server's hot path.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"

namespace corvane {

enum class LineOutcome {
  notStep,  // not a JSON object with a string "type": skipped, items untouched
  step,     // a step: items updated as stepToItems does
  unsure,   // nothing done; the caller parses the line the plain way
};

// `line` is raw transcript text without a line feed. A line that needs the plain parser's own
// treatment comes back unsure: one holding bytes that are not UTF-8 (to be repaired first) or a
// NUL byte after its document.
LineOutcome scanTranscriptLine(std::string_view line, std::uint64_t at, Json& items);

}  // namespace corvane
