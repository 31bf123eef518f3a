#include "agents/convo.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "agents/antigravity.h"
#include "agents/antigravity_scan.h"
#include "core/event_stream.h"
#include "core/server_state.h"
#include "core/text.h"
#include "platform/platform.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr auto watcherPeriod = std::chrono::seconds(3);

bool metadataReadable(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status);
}

std::string_view stringOrEmpty(const Json* value) {
  return value && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                     : std::string_view();
}

std::optional<std::uint64_t> unsignedAt(const Json& item) {
  const Json* at = member(item, "at");
  if (!at || !at->is_number_unsigned()) return std::nullopt;
  return at->get<std::uint64_t>();
}

// Appends the chat-log entries newer than every given item, skipping one that repeats the kind
// and text of any of the last four items.
void mergeChatLog(Json& items, const std::deque<TranscriptItem>& log) {
  std::uint64_t maxAt = 0;
  for (const Json& item : items) maxAt = std::max(maxAt, unsignedAt(item).value_or(0));
  for (const TranscriptItem& entry : log) {
    std::optional<std::uint64_t> at = unsignedAt(entry);
    if (!at || *at <= maxAt) continue;
    std::string_view kind = stringOrEmpty(member(entry, "kind"));
    std::string_view text = trimWhitespace(stringOrEmpty(member(entry, "text")));
    bool repeated = false;
    std::size_t window = std::min(items.size(), duplicateWindow);
    for (std::size_t back = 1; back <= window && !repeated; ++back) {
      const Json& recent = items[items.size() - back];
      repeated = stringOrEmpty(member(recent, "kind")) == kind &&
                 trimWhitespace(stringOrEmpty(member(recent, "text"))) == text;
    }
    if (!repeated) items.push_back(entry);
  }
}

// The line as a step the slow, plain way: parsed whole; nothing when it is not a step.
std::optional<Json> parsedStep(std::string_view line) {
  std::optional<Json> step = parseJson(line);
  if (!step || !step->is_object()) return std::nullopt;
  const Json* type = member(*step, "type");
  if (!type || !type->is_string()) return std::nullopt;
  return step;
}

// A transcript step that may give items, with its date.
struct NotedStep {
  std::uint64_t at;
  ScannedStep scanned;         // when the scanner settled the line
  std::optional<Json> parsed;  // when it was parsed the plain way
};

void appendItems(const NotedStep& step, std::vector<ConvoItem>& items) {
  if (step.parsed) {
    stepToConvoItems(*step.parsed, step.at, items);
  } else {
    appendScannedStepItems(step.scanned, step.at, items);
  }
}

bool isUserInput(const NotedStep& step) {
  if (!step.parsed) return step.scanned.kind == ScannedStep::Kind::userInput;
  const Json* type = member(*step.parsed, "type");
  return type && type->get_ref<const std::string&>() == "USER_INPUT";
}

// The newest maxConvoItems items of the steps in order. A step that gives a user item starts a
// run of items that does not depend on the steps before it (only a "work" item ever grows), so
// the runs are built from the newest back until they hold enough items.
Json newestItems(const std::vector<NotedStep>& steps) {
  std::vector<std::vector<ConvoItem>> runs;
  std::size_t count = 0;
  std::size_t runEnd = steps.size();
  for (std::size_t i = steps.size(); i > 0 && count < maxConvoItems;) {
    --i;
    if (!isUserInput(steps[i])) continue;
    std::vector<ConvoItem> run;
    appendItems(steps[i], run);
    if (run.empty()) continue;
    for (std::size_t j = i + 1; j < runEnd; ++j) appendItems(steps[j], run);
    count += run.size();
    runs.push_back(std::move(run));
    runEnd = i;
  }
  if (count < maxConvoItems && runEnd > 0) {
    std::vector<ConvoItem> run;
    for (std::size_t j = 0; j < runEnd; ++j) appendItems(steps[j], run);
    count += run.size();
    runs.push_back(std::move(run));
  }
  // Only the items shown become JSON; runs never fold into each other.
  Json items = Json::array();
  Json::array_t& list = items.get_ref<Json::array_t&>();
  list.reserve(std::min(count, maxConvoItems));
  std::size_t skip = count > maxConvoItems ? count - maxConvoItems : 0;
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    for (ConvoItem& item : *run) {
      if (skip > 0) {
        --skip;
        continue;
      }
      list.push_back(convoItemJson(std::move(item)));
    }
  }
  return items;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

constexpr std::size_t readPieceBytes = 256 * 1024;

// Checks the lines of a transcript tail as its text arrives and notes the steps that can give
// items; their items are built at the end, only as far back as the newest items need.
class TailScanner {
 public:
  TailScanner(bool cut, std::uint64_t now)
      : skipFirstLine_(cut), base_(now >= transcriptAtOffsetMs ? now - transcriptAtOffsetMs : 0) {}

  // Checks the lines of `text` not checked yet that end with a line feed, and also an unfinished
  // last one when `last` is set. Every call sees the text of the calls before it at its start.
  void scan(std::string_view text, bool last) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* p = begin + done_;
    if (skipFirstLine_) {
      // The tail starts inside the file: its first line is partial, and without a line feed
      // there is no whole line at all.
      const char* firstBreak = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!firstBreak) {
        done_ = text.size();
        return;
      }
      p = firstBreak + 1;
      skipFirstLine_ = false;
    }
    while (p < end) {
      const char* lineEnd = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!lineEnd) {
        if (!last) break;
        lineEnd = end;
      }
      std::string_view line(p, static_cast<std::size_t>(lineEnd - p));
      p = lineEnd == end ? end : lineEnd + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      scanLine(line);
    }
    done_ = static_cast<std::size_t>(p - begin);
  }

  // The text moved from `from` to `to`, as when its buffer grew.
  void moveTo(const char* from, char* to) {
    auto rebased = [&](std::string_view view) {
      return view.empty() ? view : std::string_view(to + (view.data() - from), view.size());
    };
    for (NotedStep& step : noted_) {
      step.scanned.content = rebased(step.scanned.content);
      step.scanned.toolCalls = rebased(step.scanned.toolCalls);
    }
  }

  Json items() const { return newestItems(noted_); }

 private:
  void scanLine(std::string_view line) {
    std::uint64_t at = saturatingAdd(base_, step_ + 1);
    ScannedStep scanned = scanTranscriptStep(line);
    if (scanned.outcome == LineOutcome::unsure) {
      // Bytes that are not UTF-8 are repaired line by line where the scanner meets them: a line
      // break is never part of a broken sequence, so that equals repairing the whole text first.
      std::optional<Json> parsed =
          parsedStep(isValidUtf8(line) ? line : std::string_view(sanitizeUtf8(line)));
      if (!parsed) return;
      ++step_;
      noted_.push_back({at, {}, std::move(parsed)});
    } else if (scanned.outcome == LineOutcome::step) {
      ++step_;
      if (scanned.kind != ScannedStep::Kind::other) noted_.push_back({at, scanned, std::nullopt});
    }
  }

  bool skipFirstLine_;
  std::uint64_t base_;
  std::uint64_t step_ = 0;
  std::size_t done_ = 0;  // the length of the text checked so far
  std::vector<NotedStep> noted_;
};

}  // namespace

std::optional<fs::path> transcriptPathFor(const Registry& registry, const std::string& chatId) {
  if (auto session = registry.sessions.find(chatId); session != registry.sessions.end()) {
    const std::string& path = session->second.transcriptPath;
    if (!path.empty()) {
      fs::path candidate = platform::pathFromUtf8(path);
      if (metadataReadable(candidate)) return candidate;
    }
  }
  if (auto path = antigravityTranscriptPath(chatId); path && metadataReadable(*path)) return path;
  return std::nullopt;
}

std::optional<std::string> readTranscriptTail(std::istream& file, std::uint64_t size) {
  std::uint64_t start = size > transcriptTailBytes ? size - transcriptTailBytes : 0;
  file.clear();
  file.seekg(static_cast<std::streamoff>(start));
  if (!file) return std::nullopt;
  // One byte more than expected, so that the end of the file is met without growing the text.
  std::string bytes(static_cast<std::size_t>(size - start) + 1, '\0');
  std::size_t filled = 0;
  // The file may have grown since its size was taken: read on to its end.
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() + 65536);
    file.read(bytes.data() + filled, static_cast<std::streamsize>(bytes.size() - filled));
    filled += static_cast<std::size_t>(file.gcount());
    if (file.bad()) return std::nullopt;
    if (!file) break;
  }
  bytes.resize(filled);
  return bytes;
}

Json transcriptItemsFromTail(std::string_view bytes, bool cut, std::uint64_t now) {
  TailScanner scanner(cut, now);
  scanner.scan(bytes, true);
  return scanner.items();
}

Json readTranscriptItems(std::istream& file, std::uint64_t size, std::uint64_t now) {
  std::uint64_t start = size > transcriptTailBytes ? size - transcriptTailBytes : 0;
  file.clear();
  file.seekg(static_cast<std::streamoff>(start));
  if (!file) return Json::array();
  // The tail is read a piece at a time and the lines complete so far are checked at once, while
  // they are still in the cache. The buffer holds the whole tail: the noted steps point into it.
  // One byte more than expected, so that the end of the file is met without growing it.
  std::size_t capacity = static_cast<std::size_t>(size - start) + 1;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t filled = 0;
  TailScanner scanner(size > transcriptTailBytes, now);
  // The file may have grown since its size was taken: read on to its end.
  for (;;) {
    if (filled == capacity) {
      std::size_t larger = capacity + 65536;
      auto moved = std::make_unique_for_overwrite<char[]>(larger);
      if (filled > 0) std::memcpy(moved.get(), buffer.get(), filled);
      scanner.moveTo(buffer.get(), moved.get());
      buffer = std::move(moved);
      capacity = larger;
    }
    std::size_t wanted = std::min(readPieceBytes, capacity - filled);
    file.read(buffer.get() + filled, static_cast<std::streamsize>(wanted));
    filled += static_cast<std::size_t>(file.gcount());
    if (file.bad()) return Json::array();
    if (!file) break;
    scanner.scan(std::string_view(buffer.get(), filled), false);
  }
  scanner.scan(std::string_view(buffer.get(), filled), true);
  return scanner.items();
}

void fillConvo(Json& snapshot, Registry& registry, std::uint64_t now) {
  if (!snapshot.is_object()) return;
  auto found = snapshot.find("convo");
  if (found == snapshot.end() || !found->is_object()) return;
  Json& convo = *found;
  std::string chat(stringOrEmpty(member(convo, "chat")));
  const Json* givenItems = member(convo, "items");
  bool given = givenItems && givenItems->is_array() && !givenItems->empty();
  if (chat.empty()) return;

  auto log = registry.chatLogs.find(chat);
  if (given) {
    if (log == registry.chatLogs.end() || log->second.empty()) return;
    mergeChatLog(convo["items"], log->second);
    return;
  }

  std::optional<fs::path> path = transcriptPathFor(registry, chat);
  if (!path) {
    if (log != registry.chatLogs.end()) {
      if (log->second.empty()) return;
      Json items = Json::array();
      for (const TranscriptItem& item : log->second) items.push_back(item);
      convo["items"] = std::move(items);
      convo["note"] = "";
    } else if (stringOrEmpty(member(convo, "note")) == noteNotOnComputer) {
      convo["note"] = noteSentThroughCorvane;
    }
    return;
  }

  std::error_code error;
  std::uintmax_t size = fs::file_size(*path, error);
  registry.convoChat = chat;
  registry.convoSize = error ? 0 : size;
  // A folder cannot be opened as a file on every platform; treat it the same everywhere.
  if (fs::is_directory(*path, error)) return;
  std::ifstream file(*path, std::ios::binary);
  if (!file) return;
  file.seekg(0, std::ios::end);
  std::streamoff length = file.tellg();
  if (length < 0) return;
  Json items = readTranscriptItems(file, static_cast<std::uint64_t>(length), now);
  if (items.empty()) return;
  convo["items"] = std::move(items);
  convo["note"] = "";
}

void transcriptWatcher(ServerState& state) {
  for (;;) {
    std::this_thread::sleep_for(watcherPeriod);
    Lock hold(state.registryLock);
    Registry& registry = state.registry;
    std::size_t sessionsBefore = registry.sessions.size();
    buildSessionsList(registry, nowMillis());
    if (registry.sessions.size() != sessionsBefore) {
      if (registry.stateDocument) broadcastState(registry);
      continue;
    }
    if (!registry.stateDocument) continue;
    const Json* convo = member(*registry.stateDocument, "convo");
    const Json* chat = convo ? member(*convo, "chat") : nullptr;
    if (!chat || !chat->is_string()) continue;
    const std::string& chatId = chat->get_ref<const std::string&>();
    std::optional<fs::path> path = transcriptPathFor(registry, chatId);
    if (!path) continue;
    std::error_code error;
    std::uintmax_t size = fs::file_size(*path, error);
    if (error) size = 0;
    if (chatId != registry.convoChat || size != registry.convoSize) broadcastState(registry);
  }
}

}  // namespace corvane
