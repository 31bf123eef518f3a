// One transcript line as the reader sees it: checked by the JSON scanner (util/json_scan.h) with
// exactly the outcome of parseJson, and only the members that a line's items use noted as raw
// spans of its text, instead of building a JSON value. Which transcript format a line is in
// follows from its "type" (Antigravity's steps, Claude Code's lines, Codex's rollout lines); its
// pieces come from the agent whose format it is (agent.h: antigravity_lines.h, claude_lines.h,
// codex_lines.h). A snapshot that shows a transcript reads up to 2 MB of it, so this is the
// snapshot's hot path.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/convo_item.h"
#include "util/json_scan.h"

namespace corvane {

enum class LineOutcome {
  notStep,  // not a JSON object with a string "type": no step
  step,     // a JSON object with a string "type": a step, which may give items
  repair,   // to be read again once repaired (repairedLine): bytes that are not UTF-8, or a NUL
            // byte after its document, which parseJson takes for the end of its input
};

// One line checked by the scanner, its items not built yet. The views point into the line.
struct ScannedStep {
  enum class Kind {
    other,
    userInput,
    plannerResponse,
    claudeUser,
    claudeAssistant,
    claudeAttachment,
    codexItem
  };
  LineOutcome outcome = LineOutcome::notStep;
  Kind kind = Kind::other;
  std::string_view content;    // the raw "content" value, quotes included; empty when absent
  std::string_view toolCalls;  // the raw "tool_calls" value; empty when absent
  // Claude Code lines: the raw "message" value (empty when absent), the "timestamp" as a time
  // (Codex lines too), whether the line is a sidechain's, and whether it is meta.
  std::string_view message;
  std::string_view payload;     // Codex lines: the raw "payload" value; empty when absent
  std::string_view attachment;  // Claude Code attachment lines: the raw "attachment" value
  std::optional<std::uint64_t> time;
  bool hidden = false;
  bool meta = false;
  // Claude Code user lines the CLI wrote itself: a compact summary ("isCompactSummary" true), the
  // raw "origin" value (its "kind" says who wrote it: "human" for the person), the raw
  // "rowSource" value ("harness" for the CLI's own notes such as an interruption).
  bool compactSummary = false;
  std::string_view origin;
  std::string_view rowSource;
};

// The step types that give items. A line that cannot hold one of them as a string (see
// lookAtJsonLine) gives none, whatever it holds.
extern const JsonWords itemStepTypes;

// Checks one line of raw transcript text without its line feed. `index`, when given, receives
// the line's quote index as scanJsonObjectLine gives it.
ScannedStep scanTranscriptStep(std::string_view line, JsonQuoteIndex* index = nullptr);

// The text a line that came back for repair is read as: its bytes that are not UTF-8 replaced
// (a line break is never part of a broken sequence, so that equals repairing the whole text
// first), cut at a NUL byte after its document; nothing when parseJson would refuse it whatever
// comes before the NUL (what follows nests too deeply).
std::optional<std::string> repairedLine(std::string_view line);

// The pieces of a step that scanTranscriptStep found, by the format of its line; with the line's
// quote index, while it is valid, its strings are passed over without being read again.
StepItems scannedStepItems(const ScannedStep& step, const JsonQuoteIndex* index = nullptr);

// Whether the step's line is Claude Code's.
inline bool isClaudeKind(ScannedStep::Kind kind) {
  return kind == ScannedStep::Kind::claudeUser || kind == ScannedStep::Kind::claudeAssistant ||
         kind == ScannedStep::Kind::claudeAttachment;
}

}  // namespace corvane
