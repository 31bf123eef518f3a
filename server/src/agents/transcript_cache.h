// What the last transcript read found, kept so that the next read of the same transcript, or of
// the same one grown at its end, checks only the lines it has not seen and reads the items of
// only the steps it has not read. A line's outcome and its step's pieces depend on its bytes
// alone, and the kept bytes are compared with the new ones before anything is used. A chat read
// whole (its format's later records change earlier ones) keeps its own: WholeChatCache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/claude_subagents.h"
#include "agents/convo_item.h"
#include "agents/transcript_line.h"
#include "agents/whole_chat.h"
#include "util/lock.h"

namespace corvane {

// One step of a transcript tail: a line that is a JSON object with a string "type", or a line
// not checked because it can give no items (it may still be a step that counts).
struct TailStep {
  std::size_t lineStart = 0;        // in the tail's text
  ScannedStep scanned;              // what the scanner found; its views empty for a repaired line
  std::optional<StepItems> pieces;  // its items' pieces, once a read has needed them (at once
                                    // for a repaired line, whose text is not kept)
  std::size_t uncheckedLength = 0;  // the length of a line not checked
  // A Claude Code line's quote index (JsonQuoteIndex, from the line's start) until its pieces
  // are read, so that their walk passes over its strings without reading them.
  std::vector<std::uint64_t> quoteMasks{};
};

struct TranscriptReadCache {
  std::unique_ptr<char[]> text;  // the tail last read
  std::size_t length = 0;
  std::uint64_t start = 0;      // its offset in its file
  std::size_t checkedEnd = 0;   // the end of its last line that ends with a line feed
  std::vector<TailStep> steps;  // the steps of its lines before checkedEnd
  bool claudeLines = false;     // whether the last read met Claude Code's conversation lines
};

// What the last read of a chat read whole (WholeChatFormat) found: its files as they were then,
// and the reader that holds what it read and its items. A read that finds the same files
// unchanged (by size and modification time) reads nothing; files that only grew at their end give
// the reader the bytes they grew by, and files added after them are read; anything else is read
// anew.
struct WholeChatCache {
  struct File {
    std::filesystem::path path;
    std::uint64_t size = 0;  // its bytes read
    std::filesystem::file_time_type modified{};
    std::optional<std::uint64_t> readOn;  // where it is read on from when it grows, when it can be
  };
  std::vector<File> files;
  std::unique_ptr<WholeChatReader> reader;
  bool skipped = false;  // whether earlier files of the chat were left out (wholeChatBytes)
};

// The transcript reads of the snapshots, which run without registryLock: the read caches, behind
// a lock of their own that is never taken with registryLock held.
struct TranscriptView {
  Mutex lock;
  TranscriptReadCache cache GUARDED_BY(lock);
  WholeChatCache wholeChat GUARDED_BY(lock);
  SubagentLines subagents GUARDED_BY(lock);
};

}  // namespace corvane
