/*
 * Finds the CLI sessions running now and the transcript that belongs to each. One pass over the
 * sessions folder reads the head of each .json file, parses it into a record and keeps it while
 * its process runs; a record's status then maps to a live state, and its folder and id to a
 * transcript path. Paths start from one configuration folder, looked up again on each call, and no
 * state is kept between calls. A folder that cannot be listed, an unreadable file or a malformed
 * record gives fewer results, not an error.
 */
#include "agents/claude_live_sessions.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "agents/antigravity.h"
#include "agents/claude_sessions.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/platform.h"
#include "registry/limits.h"
#include "util/json.h"
#include "util/text.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// What the CLI says a session waits for is a short phrase.
constexpr std::size_t waitingForChars = 80;
constexpr std::size_t statusChars = 20;

// Works on bytes, not characters: "C:\my app" becomes "C--my-app", and a two-byte UTF-8 letter
// becomes two dashes. Different folders can therefore share one slug.
std::string projectSlug(std::string_view folder) {
  std::string slug(folder);
  for (char& c : slug) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain) c = '-';
  }
  return slug;
}

std::optional<std::string> readHead(const fs::path& path) {
  if (!isRegularFile(path)) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes(maxCliSessionFileBytes, '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file shorter than the buffer ends the read early, so the count read gives the true length.
  // An object cut off at the limit no longer parses, and its file is skipped.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

}  // namespace

std::optional<CliSessionRecord> parseCliSessionRecord(std::string_view text) {
  std::optional<Json> parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  CliSessionRecord record;
  record.pid = unsignedInteger(member(*parsed, "pid")).value_or(0);
  record.sessionId = stringPrefix(member(*parsed, "sessionId"), idChars);
  // Zero stands for a missing or unusable pid. The id becomes a file name in claudeTranscriptOf,
  // so one that is not a plain chat id drops the whole record.
  if (record.pid == 0 || !isPlainChatId(record.sessionId)) return std::nullopt;
  record.cwd = stringPrefix(member(*parsed, "cwd"), cwdChars);
  record.name = stringPrefix(member(*parsed, "name"), labelChars);
  record.status = stringPrefix(member(*parsed, "status"), statusChars);
  record.waitingFor = stringPrefix(member(*parsed, "waitingFor"), waitingForChars);
  record.entrypoint = asciiLower(stringPrefix(member(*parsed, "entrypoint"), clientChars));
  return record;
}

std::string_view liveStateOfStatus(std::string_view status) {
  if (status == "busy") return "working";
  if (status == "waiting") return "needs-input";
  // A session that has not changed its state since it started has no "status" yet: it waits at
  // its prompt.
  if (status == "idle" || status.empty()) return "idle";
  return {};
}

std::optional<fs::path> claudeConfigFolder() {
  // Taken literally when set, even when empty.
  if (auto configured = platform::environmentVariable("CLAUDE_CONFIG_DIR")) {
    return platform::pathFromUtf8(*configured);
  }
  std::optional<fs::path> home = homeFolder();
  if (!home) return std::nullopt;
  return *home / ".claude";
}

std::optional<fs::path> claudeSessionsFolder() {
  std::optional<fs::path> config = claudeConfigFolder();
  if (!config) return std::nullopt;
  return *config / "sessions";
}

std::vector<CliSessionRecord> readCliSessionRecords(const fs::path& folder) {
  std::vector<CliSessionRecord> records;
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  std::size_t files = 0;
  for (; !error && listing != fs::directory_iterator() && files < maxCliSessionFiles;
       listing.increment(error)) {
    const fs::path& path = listing->path();
    if (path.extension() != ".json") continue;
    // Counted before reading, so unreadable and stale .json files use up the limit too, while
    // entries with other extensions do not.
    ++files;
    std::optional<std::string> bytes = readHead(path);
    if (!bytes) continue;
    std::optional<CliSessionRecord> record = parseCliSessionRecord(*bytes);
    // A file left by a CLI that was killed names a process that no longer runs.
    if (!record || !platform::processRunning(record->pid)) continue;
    records.push_back(std::move(*record));
  }
  // Directory listings come in no fixed order; sorting makes two passes over the same sessions
  // compare equal.
  std::sort(records.begin(), records.end(),
            [](const CliSessionRecord& a, const CliSessionRecord& b) { return a.pid < b.pid; });
  return records;
}

std::optional<std::string> claudeTranscriptOf(const CliSessionRecord& record) {
  std::optional<fs::path> config = claudeConfigFolder();
  if (!config) return std::nullopt;
  // The direct path is tried first because it costs one file check, while the search goes through
  // the project folders and reads the transcript's head. For cwd "/home/a/x" the folder is
  // "-home-a-x".
  fs::path named = *config / "projects" / platform::pathFromUtf8(projectSlug(record.cwd)) /
                   platform::pathFromUtf8(record.sessionId + ".jsonl");
  if (isRegularFile(named)) return platform::pathToUtf8(named);
  if (std::optional<CliSessionInfo> found = findClaudeCliSession(record.sessionId)) {
    return found->transcriptPath;
  }
  return platform::pathToUtf8(named);
}

}  // namespace corvane
