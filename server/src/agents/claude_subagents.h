// What a Claude Code subagent did, folded under the Agent tool call of its parent that started it.
//
// The CLI keeps a subagent's transcript beside its parent's: for <session>.jsonl it is
// <session>/subagents/agent-<agent id>.jsonl, and agent-<agent id>.meta.json next to it names the
// parent's call ("toolUseId") and the subagent's kind ("agentType"). The tool_use blocks of the
// subagent's assistant lines are its tool calls. The line of a call that started a subagent says
// the kind, how many tool calls it made and which tools, e.g.
// "general-purpose: 3 tool calls · Read, Grep"; "at least" before the count when only the
// transcript's tail was read. Reading is bounded (the folder's entries, each file's size, the
// subagents looked up); a missing or unreadable file leaves the call as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/convo_item.h"

namespace corvane {

// The entries of a subagents folder looked at, the bytes of a meta file read, the bytes at the
// end of a subagent's transcript read, and the subagents looked up for one conversation.
inline constexpr std::size_t maxSubagentFolderEntries = 512;
inline constexpr std::size_t maxSubagentMetaBytes = 16 * 1024;
inline constexpr std::size_t subagentTailBytes = 256 * 1024;
inline constexpr std::size_t maxSubagentLookups = 8;
// The tools a line names, the first ones used.
inline constexpr std::size_t maxSubagentToolNames = 4;

// Whether a Claude Code tool starts a subagent: "Agent" (formerly "Task").
bool isClaudeSubagentTool(std::string_view tool);

// What a subagent's meta file tells.
struct SubagentMeta {
  std::string toolUseId;
  std::string agentType;
};
// The meta file's "toolUseId" and "agentType"; nothing when it is not an object with a non-empty
// "toolUseId" string.
std::optional<SubagentMeta> parseSubagentMeta(std::string_view text);

// The tools of the subagent's calls in order, from its transcript's text (`cut`: the text starts
// inside the file, so its first, partial line is skipped).
std::vector<std::string> subagentToolCalls(std::string_view text, bool cut);

// The line of what a subagent of the kind did with these calls: "<kind>: N tool calls · A, B"
// (the distinct tools in order of first use, at most maxSubagentToolNames, "…" after them when
// there are more), "at least N" when `partial`; "<kind>: no tool calls" for none. The kind is
// "subagent" when empty.
std::string subagentWorkLine(std::string_view agentType, const std::vector<std::string>& calls,
                             bool partial);

// What the last fold found, so that a conversation shown again reads no file that did not change:
// the folder's meta files while the folder keeps its time (a new subagent adds files to it) and
// the calls looked up are the same, and each call's line while its subagent's transcript keeps
// its size and time.
struct SubagentLines {
  struct Line {
    std::filesystem::path transcript;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    std::string text;
  };
  std::filesystem::path folder;
  std::filesystem::file_time_type folderModified;
  std::vector<std::string> wanted;
  std::map<std::string, std::pair<SubagentMeta, std::filesystem::path>, std::less<>> subagents;
  std::map<std::string, Line, std::less<>> lines;
};

// Gives the tool calls of `items` that started a subagent ("callId" set) whose meta file is in
// the subagents folder of the Claude Code transcript its line of work; `seen` is what the last
// fold of the same view found.
void foldClaudeSubagents(const std::filesystem::path& transcript, std::vector<ConvoItem>& items,
                         SubagentLines& seen);

}  // namespace corvane
