/*
 * Fills in what is known of a Claude chat from two places on disk: the desktop app's session
 * records and the CLI's transcripts. Desktop records are found by a recursive walk that hands each
 * match to a callback, transcripts by trying the chat's file name in each project folder.
 * Completing a chat asks the desktop records first and the transcript second, and mostly fills
 * only blank fields, so earlier values win. Nothing is cached, so each lookup walks the folders
 * again. Resolving a desktop session uses the same walk but may also rewrite the records it meets.
 */
#include "agents/claude_sessions.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <system_error>
#include <vector>

#include "agents/agent.h"
#include "agents/antigravity.h"
#include "agents/claude_live_sessions.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/platform.h"
#include "util/text.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// How far into a transcript its working folder and entrypoint are looked for: a print-mode run
// writes its first prompt twice before the first line that holds them.
constexpr std::size_t cliHeadBytes = 1024 * 1024;
// Reading in steps lets a transcript whose first lines hold both values cost one piece instead of
// the whole megabyte.
constexpr std::size_t cliHeadPieceBytes = 64 * 1024;
// Compared with the raw start of a line. A queue line spaced or ordered differently is simply
// parsed like the others, so this only saves work.
constexpr std::string_view queueOperationPrefix = R"({"type":"queue-operation")";
// Roots are depth 0, so files up to four folders below a root are found and deeper ones are not.
constexpr int desktopSearchDepth = 4;

// An empty variable counts as unset, since joining onto an empty path would give a folder relative
// to the working directory.
std::optional<fs::path> environmentFolder(const char* name) {
  std::optional<std::string> value = platform::environmentVariable(name);
  if (!value || value->empty()) return std::nullopt;
  return platform::pathFromUtf8(*value);
}

// Every folder the Claude desktop app may keep its session records in, in search order.
std::vector<fs::path> desktopSessionRoots() {
  std::vector<fs::path> roots;
  if (auto local = environmentFolder("LOCALAPPDATA")) {
    std::error_code error;
    fs::directory_iterator listing(*local / "Claude-Data", error);
    for (; !error && listing != fs::directory_iterator(); listing.increment(error)) {
      std::error_code kindError;
      if (listing->is_directory(kindError)) {
        roots.push_back(listing->path() / "claude-code-sessions");
      }
    }
  }
  if (auto roaming = environmentFolder("APPDATA")) {
    roots.push_back(*roaming / "Claude" / "claude-code-sessions");
  }
  return roots;
}

// A desktop session file whose "cliSessionId" is the chat id; `accept` decides whether the
// walk ends there.
using DesktopMatch = std::function<bool(const fs::path& file, Json& record)>;

// True means that `accept` took a record, and it ends the walk at every level above; false lets
// the search go on with the next entry. Missing folders also give false, so roots need not exist.
bool walkDesktopFolder(const fs::path& folder, int depth, const std::string& chatId,
                       const DesktopMatch& accept) {
  if (depth > desktopSearchDepth || !pathExists(folder)) return false;
  std::error_code error;
  fs::directory_iterator listing(folder, error);
  for (; !error && listing != fs::directory_iterator(); listing.increment(error)) {
    const fs::path& entry = listing->path();
    std::error_code kindError;
    if (listing->is_directory(kindError)) {
      if (walkDesktopFolder(entry, depth + 1, chatId, accept)) return true;
      continue;
    }
    if (entry.extension() != ".json") continue;
    std::optional<std::string> text = readWholeFile(entry);
    // A plain text search spares parsing the files that do not mention the id. The exact
    // comparison below is still needed, as the id may stand in another field or inside a longer
    // one.
    if (!text || text->find(chatId) == std::string::npos) continue;
    std::optional<Json> record = parseJson(*text);
    if (!record || !record->is_object()) continue;
    const Json* cliSessionId = member(*record, "cliSessionId");
    if (!cliSessionId || !cliSessionId->is_string() ||
        cliSessionId->get_ref<const std::string&>() != chatId) {
      continue;
    }
    if (accept(entry, *record)) return true;
  }
  return false;
}

bool walkDesktopRoots(const std::string& chatId, const DesktopMatch& accept) {
  for (const fs::path& root : desktopSessionRoots()) {
    if (walkDesktopFolder(root, 0, chatId, accept)) return true;
  }
  return false;
}

// Notes the line's "entrypoint" and "cwd" where they are still unknown. Queue lines (a print-mode
// run writes its first prompt in one before the prompt's own line) never hold them and may be
// long: they are passed over unparsed.
void noteHeadLine(std::string_view line, CliSessionInfo& info) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (trimWhitespace(line).empty() || line.starts_with(queueOperationPrefix)) return;
  std::optional<Json> record = parseJson(sanitizeUtf8(line));
  if (!record) return;
  if (info.entrypoint.empty())
    info.entrypoint = asciiLower(stringText(member(*record, "entrypoint")));
  if (info.cwd.empty()) info.cwd = stringText(member(*record, "cwd"));
}

// Reads lines from the start of the transcript until both keys are known, at most cliHeadBytes
// of it; false when it cannot be read.
bool readCliHead(std::istream& file, CliSessionInfo& info) {
  // Holds all that was read so far, and `lineStart` marks the first line not yet handled, so no
  // line is parsed twice when another piece is added.
  std::string text;
  std::size_t lineStart = 0;
  auto known = [&] { return !info.entrypoint.empty() && !info.cwd.empty(); };
  while (text.size() < cliHeadBytes && !known()) {
    std::size_t filled = text.size();
    text.resize(std::min(cliHeadBytes, filled + cliHeadPieceBytes));
    file.read(text.data() + filled, static_cast<std::streamsize>(text.size() - filled));
    text.resize(filled + static_cast<std::size_t>(file.gcount()));
    // Reaching the end of the file sets only the end and fail flags; `bad` singles out a real read
    // error.
    if (file.bad()) return false;
    bool last = !file || text.size() == cliHeadBytes;
    // Taken anew in each round, because growing the string may move its buffer.
    std::string_view view = text;
    while (lineStart < view.size() && !known()) {
      std::size_t end = view.find('\n', lineStart);
      // An unfinished line waits for more bytes: if one starts at 60000 and the first piece ends
      // at 65536, `lineStart` stays at 60000 until the next piece is in. In the last piece the
      // remainder is handled as a line, even without a line break.
      if (end == std::string_view::npos && !last) break;
      if (end == std::string_view::npos) end = view.size();
      noteHeadLine(view.substr(lineStart, end - lineStart), info);
      lineStart = end + 1;
    }
    if (last) break;
  }
  return true;
}

}  // namespace

// The comparison is case-sensitive, so it expects lower-cased names, as noteHeadLine stores them.
bool isClaudeClient(std::string_view client) {
  return client.find("claude") != std::string_view::npos || client == "cli" ||
         client.starts_with("sdk");
}

// Narrower than isClaudeClient: "claude-desktop" passes there but gives false here.
bool isTerminalEntrypoint(std::string_view entrypoint) {
  return entrypoint == "cli" || entrypoint == "sdk-cli";
}

// The first transcript that can be read wins. Its path is returned even when the head held no
// folder or entrypoint, so callers must expect those two to be empty.
std::optional<CliSessionInfo> findClaudeCliSession(const std::string& chatId) {
  if (!isPlainChatId(chatId)) return std::nullopt;
  std::optional<fs::path> config = claudeConfigFolder();
  if (!config) return std::nullopt;
  fs::path fileName = platform::pathFromUtf8(chatId + ".jsonl");
  std::error_code error;
  fs::directory_iterator listing(*config / "projects", error);
  for (; !error && listing != fs::directory_iterator(); listing.increment(error)) {
    fs::path transcript = listing->path() / fileName;
    if (!isRegularFile(transcript)) continue;
    std::ifstream file(transcript, std::ios::binary);
    if (!file) continue;
    CliSessionInfo info;
    if (!readCliHead(file, info)) continue;
    info.transcriptPath = platform::pathToUtf8(transcript);
    return info;
  }
  return std::nullopt;
}

// Takes the first match even when its session id is unusable, unlike resolveDesktopSession, and
// leaves the files as they are.
std::optional<DesktopSessionInfo> findDesktopSession(const std::string& chatId) {
  std::optional<DesktopSessionInfo> found;
  walkDesktopRoots(chatId, [&](const fs::path&, Json& record) {
    found = DesktopSessionInfo{std::string(stringText(member(record, "sessionId"))),
                               std::string(stringText(member(record, "title"))),
                               std::string(stringText(member(record, "cwd")))};
    return true;
  });
  return found;
}

std::optional<std::string> resolveDesktopSession(const std::string& chatId) {
  std::optional<std::string> sessionId;
  walkDesktopRoots(chatId, [&](const fs::path& file, Json& record) {
    // Runs before the id is checked, so an archived match is unarchived even when the walk then
    // passes over it for want of a string id.
    if (isTrue(member(record, "isArchived"))) {
      record["isArchived"] = false;
      // Beside-and-rename, so the app never finds its record cut short; failures are ignored.
      writeFileAtomically(file, dumpJson(record), platform::FileAccess::asExisting);
    }
    const Json* id = member(record, "sessionId");
    if (!id || !id->is_string()) return false;
    sessionId = id->get<std::string>();
    return true;
  });
  return sessionId;
}

void completeClaudeChat(const std::string& chatId, SavedChat& entry) {
  // An empty chat id would pass the text search on every file and match a record whose own id is
  // empty, so it is kept out of the walk.
  if ((isBlank(entry.desktopSessionId) || isBlank(entry.label)) && !chatId.empty()) {
    if (std::optional<DesktopSessionInfo> desktop = findDesktopSession(chatId)) {
      // Replaces an id already stored, unlike the fields below: a blank label alone is enough to
      // bring the walk here.
      if (!desktop->sessionId.empty()) entry.desktopSessionId = desktop->sessionId;
      if (isBlank(entry.label) && !desktop->title.empty()) entry.label = desktop->title;
      if (isBlank(entry.cwd) && !desktop->cwd.empty()) entry.cwd = desktop->cwd;
      // A desktop record settles both the kind and the client, so the transcript is then searched
      // only if the folder is still blank.
      if (!hasIsCli(entry)) entry.isCli = false;
      if (isBlank(entry.client)) entry.client = "claude-desktop";
    }
  }

  // A blank transcript path alone does not start this search; the path is filled only when one of
  // these three is also open.
  if (!hasIsCli(entry) || isBlank(entry.cwd) || isBlank(entry.client)) {
    if (std::optional<CliSessionInfo> cli = findClaudeCliSession(chatId)) {
      if (isBlank(entry.cwd) && !cli->cwd.empty()) entry.cwd = cli->cwd;
      if (isBlank(entry.transcriptPath) && !cli->transcriptPath.empty()) {
        entry.transcriptPath = cli->transcriptPath;
      }
      if (!hasIsCli(entry) && !cli->entrypoint.empty()) {
        entry.isCli = isTerminalEntrypoint(cli->entrypoint);
      }
      if (isBlank(entry.client) && !cli->entrypoint.empty()) entry.client = cli->entrypoint;
    }
  }

  // With no evidence from either place the chat counts as not a CLI one, so the field is decided
  // on return.
  if (!hasIsCli(entry)) entry.isCli = false;
}

SavedChat completeChatEntry(const std::string& chatId, const SavedChat* stored, double claimed) {
  // A foreign stored entry contributes nothing: completion starts from an empty one.
  SavedChat entry = stored && !stored->foreign ? *stored : SavedChat{};
  entry.id = chatId;
  double old = storedClaim(entry);
  // NaN means no new claim. Otherwise the later time is kept, so a stored 200 stays 200 when 150
  // is claimed.
  entry.claimed = std::isnan(claimed) ? old : std::max(old, claimed);
  agentOfChat(entry, chatId).completeChat(chatId, entry);
  return entry;
}

}  // namespace corvane
