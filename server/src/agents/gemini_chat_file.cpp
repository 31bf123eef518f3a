/*
 * Finds a chat's files by name first and by the session id in their metadata second, since two
 * sessions can share the eight characters a name carries. The lookup from an id goes through the
 * projects, the one from a known file stays in its folder, and both rely on sessionFiles for
 * matching and order. Nothing is kept between calls, so each reads the disk again.
 */
#include "agents/gemini_chat_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string_view>

#include "platform/files.h"
#include "platform/home.h"
#include "platform/platform.h"
#include "util/json.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t idPrefixChars = 8;
// A metadata line is short; a longer first line is not read whole.
constexpr std::size_t maxMetadataBytes = 64 * 1024;

// Refuses the empty text sessionOf gives for unreadable metadata, so files without a session are
// never matched with each other.
bool isPlainId(std::string_view id) {
  return id.size() >= idPrefixChars && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-';
         });
}

// The session the chat's metadata names: the first line of a .jsonl chat, the whole of an older
// .json one (written indented).
std::string sessionOf(const fs::path& file, bool lines) {
  if (!isRegularFile(file)) return {};  // a pipe would hold the read up
  std::ifstream in(file, std::ios::binary);
  std::string text;
  if (lines) {
    // A record cut off at the limit does not parse, so its file counts as naming no session.
    char c;
    while (text.size() < maxMetadataBytes && in.get(c) && c != '\n') text += c;
  } else {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::optional<Json> metadata = parseJson(text);
  return metadata ? std::string(stringText(member(*metadata, "sessionId"))) : std::string();
}

// The chat files in `folder` of the session `id`, whose names end with its first eight
// characters.
std::vector<fs::path> sessionFiles(const fs::path& folder, std::string_view id) {
  std::string prefix(id.substr(0, idPrefixChars));
  std::vector<fs::path> files;
  std::error_code listing;
  // With the error code, a folder that is missing gives an empty loop instead of an exception.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, listing)) {
    std::string name = platform::pathToUtf8(entry.path().filename());
    bool lines = name.ends_with("-" + prefix + ".jsonl");
    bool chat = name.starts_with("session-") && (lines || name.ends_with("-" + prefix + ".json"));
    // The name is tested first, so that only likely files are opened: for id "1a2b3c4d-77",
    // "session-T-1a2b3c4d.jsonl" is read and "session-T-9f.jsonl" is not.
    if (chat && sessionOf(entry.path(), lines) == id) files.push_back(entry.path());
  }
  // Of two names alike but for the ending, ".json" sorts before ".jsonl", which puts the older
  // chat first.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return files;
}

}  // namespace

std::optional<fs::path> geminiChatPath(const std::string& sessionId) {
  if (!isPlainId(sessionId)) return std::nullopt;
  std::optional<fs::path> home = homeFolder();
  if (!home) return std::nullopt;
  std::optional<fs::path> found;
  std::error_code error;
  for (const fs::directory_entry& project :
       fs::directory_iterator(*home / ".gemini" / "tmp", error)) {
    std::vector<fs::path> files = sessionFiles(project.path() / "chats", sessionId);
    // Compared by file name alone, as whole paths would order by project before time.
    if (!files.empty() && (!found || files.back().filename() > found->filename())) {
      found = files.back();
    }
  }
  return found;
}

std::vector<fs::path> geminiChatFiles(const fs::path& transcript) {
  std::string name = platform::pathToUtf8(transcript.filename());
  std::string id = sessionOf(transcript, !name.ends_with(".json"));
  if (!isPlainId(id)) return {transcript};
  std::vector<fs::path> files = sessionFiles(transcript.parent_path(), id);
  // The transcript's own name may not fit the pattern; the result still holds at least that file.
  if (files.empty()) files.push_back(transcript);
  return files;
}

bool isGeminiEntry(const SavedChat& entry, const std::string&) {
  return entry.client == "gemini";
}

void completeGeminiChat(const std::string& chatId, SavedChat& entry) {
  // The search opens files across projects, so it is made only when a field is missing.
  if (isBlank(entry.transcriptPath) || isBlank(entry.cwd)) {
    if (std::optional<fs::path> chat = geminiChatPath(chatId)) {
      if (isBlank(entry.transcriptPath)) entry.transcriptPath = platform::pathToUtf8(*chat);
      if (isBlank(entry.cwd)) {
        // Two levels up from the file: out of "chats", into the project's folder. A marker that
        // cannot be read leaves the entry's folder as it was.
        std::ifstream marker(chat->parent_path().parent_path() / ".project_root", std::ios::binary);
        std::string folder;
        std::getline(marker, folder);
        if (!folder.empty()) entry.cwd = folder;
      }
    }
  }
  if (!hasIsCli(entry)) entry.isCli = true;
}

}  // namespace corvane
