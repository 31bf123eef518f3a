// The test oracle of the transcript reader: every line parsed whole with the JSON library and
// interpreted from the parsed value, in order, into one list of items, then cut to the newest.
// Slow and plain on purpose: the reader (agents/convo.h), which scans lines without building
// values and keeps what it read, must give exactly the same items.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/convo_item.h"
#include "util/json.h"

namespace corvane::oracle {

// The pieces a parsed step (an object with a string "type") gives: Antigravity's steps, Claude
// Code's lines and Codex's rollout lines.
StepItems plainStepItems(const Json& step);
// The time of a parsed Claude Code or Codex line: its "timestamp", when that is a time.
std::optional<std::uint64_t> plainLineTime(const Json& line);
// The summary of a parsed tool call's arguments: the first of summaryKeys that gives one, else
// the first key in ascending order that does.
std::string plainToolSummary(const Json& args);

// Appends the items of a parsed step, dated `at`, to JSON items, folding "work" into "work".
void plainStepToItems(const Json& step, std::uint64_t at, Json& items);

// What transcriptItemsFromTail must give for the tail: bytes that are not UTF-8 repaired, the
// first line left out when `cut`, each step that can give items dated by its own time (Claude
// Code's and Codex's lines) or by its number counted from just before `now`, dates never going
// back.
Json plainTranscriptItems(std::string_view bytes, bool cut, std::uint64_t now);

}  // namespace corvane::oracle
