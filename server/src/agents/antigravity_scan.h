// The transcript reader's fast path: one transcript line read with exactly the outcome of
// parseJson followed by stepToItems (Antigravity steps and Claude Code lines), but with the line
// checked by the JSON scanner (util/json_scan.h) and only the members a step uses read out of its
// text, instead of building a JSON value. A snapshot that shows a transcript reads up to 2 MB of
// it, so this is the snapshot's hot path. Antigravity's steps are read here, Claude Code's lines
// in claude_scan.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/antigravity.h"
#include "util/json.h"
#include "util/json_scan.h"

namespace corvane {

enum class LineOutcome {
  notStep,  // not a JSON object with a string "type": skipped, items untouched
  step,     // a step: items updated as stepToItems does
  unsure,   // nothing done; the caller parses the line the plain way
};

// One line checked by the scanner, its items not built yet. The views point into the line.
struct ScannedStep {
  enum class Kind { other, userInput, plannerResponse, claudeUser, claudeAssistant };
  LineOutcome outcome = LineOutcome::notStep;
  Kind kind = Kind::other;
  std::string_view content;    // the raw "content" value, quotes included; empty when absent
  std::string_view toolCalls;  // the raw "tool_calls" value; empty when absent
  // Claude Code lines: the raw "message" value (empty when absent), the "timestamp" as
  // claudeLineTime reads it, whether the line is a sidechain's, and whether it is meta.
  std::string_view message;
  std::optional<std::uint64_t> time;
  bool hidden = false;
  bool meta = false;
};

// The step types that give items. A line that cannot hold one of them as a string (see
// lookAtJsonLine) gives none, whatever it holds.
extern const JsonWords itemStepTypes;

// Checks one line of raw transcript text without its line feed. A line that needs the plain
// parser's own treatment comes back unsure: one holding bytes that are not UTF-8 (to be
// repaired first) or a NUL byte after its document.
// `index`, when given, receives the line's quote index as scanJsonObjectLine gives it. With
// unchecked strings, the step is what the line is when its strings are valid, and its time is
// read only from a timestamp of plain ASCII without escapes.
ScannedStep scanTranscriptStep(std::string_view line, JsonQuoteIndex* index = nullptr,
                               JsonStrings strings = JsonStrings::checked);

// The pieces of a step that scanTranscriptStep found, as stepItemsOf gives them; with the line's
// quote index, while it is valid, its strings are passed over without being read again.
StepItems scannedStepItems(const ScannedStep& step, const JsonQuoteIndex* index = nullptr);

// Both of the above for one line.
LineOutcome scanTranscriptLine(std::string_view line, std::uint64_t at, Json& items);

// summarizeToolCall on the members of the checked arguments object that starts at `args`.
std::string summarizeScannedArgs(const JsonWalker& walker, const char* args);

}  // namespace corvane
