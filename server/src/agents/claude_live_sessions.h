// Claude Code's own record of its running sessions. Every running CLI, interactive or print
// mode, keeps a file <config>/sessions/<pid>.json (config: CLAUDE_CONFIG_DIR, else ~/.claude)
// while it runs, removed when it ends: {"pid","sessionId","cwd","name","status","waitingFor",
// "entrypoint","kind",...}, "status" one of "busy", "waiting" (with "waitingFor", such as
// "permission prompt") and "idle" (written at the first change of state), "entrypoint" "cli" or
// "sdk-cli", and "sessionId" following /clear. A session is found through
// it whether or not Corvane's hooks run in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

// Files of the sessions folder read in one pass, and the most bytes read of one.
inline constexpr std::size_t maxCliSessionFiles = 256;
inline constexpr std::size_t maxCliSessionFileBytes = 64 * 1024;

struct CliSessionRecord {
  std::uint64_t pid = 0;
  std::string sessionId;
  std::string cwd;
  std::string name;
  std::string status;
  std::string waitingFor;
  std::string entrypoint;  // ASCII lower-cased
  friend bool operator==(const CliSessionRecord&, const CliSessionRecord&) = default;
};

// The record a sessions file holds: nothing unless it is a JSON object with a positive integer
// "pid" and a plain chat id as "sessionId"; its texts cut to the limits of a hello's fields.
std::optional<CliSessionRecord> parseCliSessionRecord(std::string_view text);

// The live state a record's "status" means: "busy" is "working", "waiting" is "needs-input",
// "idle", or none (a session that has not changed its state since it started), is "idle"; empty
// for anything else.
std::string_view liveStateOfStatus(std::string_view status);

// The folder of Claude Code's configuration: CLAUDE_CONFIG_DIR when set (even empty), else
// .claude in the home folder (homeFolder, on Windows USERPROFILE).
std::optional<std::filesystem::path> claudeConfigFolder();
// <config>/sessions.
std::optional<std::filesystem::path> claudeSessionsFolder();

// The records of the folder's *.json files whose process runs (at most maxCliSessionFiles
// files), in the order of their pids.
std::vector<CliSessionRecord> readCliSessionRecords(const std::filesystem::path& folder);

// The transcript a session's id names: <config>/projects/<cwd with every byte outside
// [A-Za-z0-9] made '-'>/<sessionId>.jsonl when it is there, else the one in any project folder
// (findClaudeCliSession), else the first path, where the CLI writes it once the first prompt is
// sent; nothing without a configuration folder.
std::optional<std::string> claudeTranscriptOf(const CliSessionRecord& record);

}  // namespace corvane
