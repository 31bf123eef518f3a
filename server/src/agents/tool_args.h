// A tool call's arguments read out of checked transcript text: the members of the arguments
// object, and the one-line summary of them that a tool line shows when its format knows no better.
#pragma once

#include <array>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_scan.h"

namespace corvane {

// Argument keys that describe a tool call best, most telling first.
inline constexpr std::array<std::string_view, 12> summaryKeys = {
    "toolSummary", "focus", "description", "command", "CommandLine", "file_path",
    "Path",        "path",  "pattern",     "url",     "query",       "prompt"};

// The members of one arguments object, in the order of their text (a repeated key comes again).
class ToolArgs {
 public:
  // Reads the members of the checked object at `args`; returns the end of its text.
  const char* read(const JsonWalker& walker, const char* args);
  // No members, as for a call without an arguments object.
  void clear() {
    entries_.clear();
    decodedKeys_.clear();
  }

  // The last string value of `key`, decoded; nothing when the key is missing or not a string.
  std::optional<std::string> lastString(std::string_view key) const;
  // The summary of the first of summaryKeys whose last value gives one (summaryOfValue), else of
  // the first key in ascending order whose last value does; empty when none does.
  std::string summary() const;

 private:
  struct Entry {
    std::string_view key;
    JsonSpan value;
  };
  std::vector<Entry> entries_;
  std::forward_list<std::string> decodedKeys_;
};

// ToolArgs::summary of a parsed arguments object, as a hook's payload brings it; empty for
// anything but an object.
std::string summarizeToolCall(const Json& args);

}  // namespace corvane
