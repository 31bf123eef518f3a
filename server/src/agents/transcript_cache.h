// What the last transcript read found, kept so that the next read of the same transcript, or of
// the same one grown at its end, checks only the lines it has not seen. A line's outcome depends
// on its bytes alone, and the kept bytes are compared with the new ones before anything is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "agents/antigravity_scan.h"
#include "core/json.h"

namespace corvane {

// One step of a transcript tail: a line that is a JSON object with a string "type".
struct TailStep {
  std::size_t lineStart = 0;   // in the tail's text
  ScannedStep scanned;         // when the scanner settled the line
  std::optional<Json> parsed;  // when it was parsed the plain way
};

struct TranscriptReadCache {
  std::unique_ptr<char[]> text;  // the tail last read
  std::size_t length = 0;
  std::uint64_t start = 0;      // its offset in its file
  std::size_t checkedEnd = 0;   // the end of its last line that ends with a line feed
  std::vector<TailStep> steps;  // the steps of its lines before checkedEnd
};

}  // namespace corvane
