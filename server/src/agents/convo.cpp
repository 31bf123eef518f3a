#include "agents/convo.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

#include "agents/agent.h"
#include "agents/claude_subagents.h"
#include "agents/convo_item.h"
#include "agents/transcript_line.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "util/text.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> unsignedAt(const Json& item) {
  return unsignedInteger(member(item, "at"));
}

// An item's kind and trimmed text, which the merge compares.
using ItemKey = std::pair<std::string_view, std::string_view>;

ItemKey jsonItemKey(const Json& item) {
  return {stringText(member(item, "kind")), trimWhitespace(stringText(member(item, "text")))};
}

// The chat-log entries that go after `items`: those newer than every item, less one that
// repeats the kind and text of any of the four items before it. `atOf` and `keyOf` read an item's
// "at" (0 when it has none) and its kind and trimmed text.
template <typename Items, typename AtOf, typename KeyOf>
std::vector<const TranscriptItem*> newerLogEntries(const Items& items,
                                                   const std::deque<TranscriptItem>& log, AtOf atOf,
                                                   KeyOf keyOf) {
  std::uint64_t maxAt = 0;
  for (const auto& item : items) maxAt = std::max(maxAt, atOf(item));
  std::vector<ItemKey> recent;
  for (std::size_t i = items.size() - std::min(items.size(), duplicateWindow); i < items.size();
       ++i) {
    recent.push_back(keyOf(items[i]));
  }
  std::vector<const TranscriptItem*> entries;
  for (const TranscriptItem& entry : log) {
    std::optional<std::uint64_t> at = unsignedAt(entry);
    if (!at || *at <= maxAt) continue;
    ItemKey key = jsonItemKey(entry);
    std::size_t window = std::min(recent.size(), duplicateWindow);
    if (std::find(recent.end() - static_cast<std::ptrdiff_t>(window), recent.end(), key) !=
        recent.end()) {
      continue;
    }
    entries.push_back(&entry);
    recent.push_back(key);
  }
  return entries;
}

// Appends to given items the chat-log entries newer than every one of them.
void mergeChatLog(Json& items, const std::deque<TranscriptItem>& log) {
  auto atOf = [](const Json& item) { return unsignedAt(item).value_or(0); };
  for (const TranscriptItem* entry : newerLogEntries(items, log, atOf, jsonItemKey)) {
    items.push_back(*entry);
  }
}

// The items read from a transcript followed by the chat-log entries newer than all of them, as
// the JSON text of an array.
std::string itemsText(const std::vector<ConvoItem>& items,
                      const std::vector<const TranscriptItem*>& logged) {
  std::string text = "[";
  for (const ConvoItem& item : items) {
    if (text.size() > 1) text += ',';
    appendConvoItemText(text, item);
  }
  for (const TranscriptItem* entry : logged) {
    if (text.size() > 1) text += ',';
    appendJson(text, *entry);
  }
  text += ']';
  return text;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

ScannedStep::Kind kindOf(const TailStep& step) {
  return step.scanned.kind;
}

// The time a step's line holds (Claude Code's and Codex's lines), when it has one.
std::optional<std::uint64_t> ownTime(const TailStep& step) {
  return step.scanned.time;
}

// Whether the step gives items and is dated by the number of steps before it.
bool datedByCount(const TailStep& step) {
  return kindOf(step) != ScannedStep::Kind::other && !ownTime(step);
}

// The dates of a tail's steps. A step that can give items is dated by its own time when its line
// has one (Claude Code's and Codex's lines), else one after the step before it, counted from just
// before the read (Antigravity's steps, which carry no time); dates only grow, one at least from
// each such step to the next.
std::vector<std::uint64_t> stepDates(const std::vector<TailStep>& steps, std::uint64_t now) {
  std::uint64_t base = now >= transcriptAtOffsetMs ? now - transcriptAtOffsetMs : 0;
  std::vector<std::uint64_t> dates(steps.size());
  std::optional<std::uint64_t> last;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (kindOf(steps[i]) == ScannedStep::Kind::other) continue;
    // Every line before a step dated by its number was checked (see scanLine).
    std::uint64_t date = ownTime(steps[i]).value_or(saturatingAdd(base, i + 1));
    if (last && date <= *last) date = saturatingAdd(*last, 1);
    dates[i] = date;
    last = date;
  }
  return dates;
}

// The steps of a tail in order with their dates (see stepDates).
class DatedSteps {
 public:
  // `text` is the tail's text the steps' lines are in.
  DatedSteps(const char* text, std::vector<TailStep>& steps, std::vector<std::uint64_t> dates)
      : text_(text), steps_(steps), dates_(std::move(dates)) {}

  std::size_t size() const { return steps_.size(); }

  // A step whose items, when it gives any, start with a user item.
  bool isUserInput(std::size_t i) const {
    ScannedStep::Kind kind = kindOf(steps_[i]);
    return kind == ScannedStep::Kind::userInput || kind == ScannedStep::Kind::claudeUser;
  }

  // The step's pieces are read the first time a read needs them and kept with the step.
  void appendItems(std::size_t i, std::vector<ConvoItem>& items) const {
    TailStep& step = steps_[i];
    if (!step.pieces) {
      JsonQuoteIndex index{text_ + step.lineStart, step.quoteMasks.data(), step.quoteMasks.size()};
      step.pieces = scannedStepItems(step.scanned, step.quoteMasks.empty() ? nullptr : &index);
      step.quoteMasks = {};
    }
    appendStepItems(*step.pieces, dates_[i], items);
  }

  bool hasClaudeLines() const {
    return std::any_of(steps_.begin(), steps_.end(),
                       [](const TailStep& step) { return isClaudeKind(kindOf(step)); });
  }

 private:
  const char* text_;
  std::vector<TailStep>& steps_;
  std::vector<std::uint64_t> dates_;
};

// The newest `limit` items of the steps in order, and how many items come before them among the
// runs built. A step that gives a user item starts a run of items that does not depend on the
// steps before it (only a "work" item ever grows), so the runs are built from the newest back
// until they hold enough items; the steps before those are read only to be counted when
// `countEarlier`, else passed over (`more`).
NewestItems newestItems(const DatedSteps& steps, std::size_t limit = maxConvoItems,
                        bool countEarlier = false) {
  std::vector<std::vector<ConvoItem>> runs;
  std::size_t count = 0;
  std::size_t runEnd = steps.size();
  for (std::size_t i = steps.size(); i > 0 && count < limit;) {
    --i;
    if (!steps.isUserInput(i)) continue;
    std::vector<ConvoItem> run;
    steps.appendItems(i, run);
    if (run.empty()) continue;
    for (std::size_t j = i + 1; j < runEnd; ++j) steps.appendItems(j, run);
    count += run.size();
    runs.push_back(std::move(run));
    runEnd = i;
  }
  NewestItems newest;
  if (runEnd > 0 && (count < limit || countEarlier)) {
    std::vector<ConvoItem> run;
    for (std::size_t j = 0; j < runEnd; ++j) steps.appendItems(j, run);
    if (count < limit) {
      count += run.size();
      runs.push_back(std::move(run));
    } else {
      newest.earlier = run.size();
    }
  } else if (runEnd > 0) {
    newest.more = true;
  }
  // Runs never fold into each other.
  std::vector<ConvoItem>& items = newest.items;
  items.reserve(std::min(count, limit));
  std::size_t skip = count > limit ? count - limit : 0;
  newest.earlier += skip;
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    for (ConvoItem& item : *run) {
      if (skip > 0) {
        --skip;
        continue;
      }
      items.push_back(std::move(item));
    }
  }
  return newest;
}

Json itemsJson(std::vector<ConvoItem> items) {
  Json list = Json::array();
  for (ConvoItem& item : items) list.push_back(convoItemJson(std::move(item)));
  return list;
}

// The line, which starts at `lineStart` in its text, as a step when it is one. A Claude Code line
// keeps its quote index for its pieces' walk (TailStep::quoteMasks); a line read again once
// repaired has its pieces read at once, as its repaired text is not kept.
std::optional<TailStep> checkedStep(std::string_view line, std::size_t lineStart) {
  JsonQuoteIndex index;
  ScannedStep scanned = scanTranscriptStep(line, &index);
  if (scanned.outcome == LineOutcome::repair) {
    std::optional<std::string> repaired = repairedLine(line);
    if (!repaired) return std::nullopt;
    scanned = scanTranscriptStep(*repaired);
    if (scanned.outcome != LineOutcome::step) return std::nullopt;
    StepItems pieces = scannedStepItems(scanned);
    scanned.content = scanned.toolCalls = scanned.message = scanned.payload = {};
    return TailStep{lineStart, scanned, std::move(pieces)};
  }
  if (scanned.outcome != LineOutcome::step) return std::nullopt;
  TailStep step{lineStart, scanned, std::nullopt};
  if (isClaudeKind(scanned.kind) && index.present()) {
    step.quoteMasks.assign(index.quotes, index.quotes + index.blocks);
  }
  return step;
}

// Checks the lines of the text that were passed over unchecked: those that are steps stay, the
// others go.
void checkLinesNotChecked(std::string_view text, std::vector<TailStep>& steps) {
  auto notChecked = [](const TailStep& step) { return step.uncheckedLength != 0; };
  auto first = std::find_if(steps.begin(), steps.end(), notChecked);
  std::vector<TailStep> checked;
  for (auto step = first; step != steps.end(); ++step) {
    if (!notChecked(*step)) {
      checked.push_back(std::move(*step));
    } else if (std::optional<TailStep> found = checkedStep(
                   text.substr(step->lineStart, step->uncheckedLength), step->lineStart)) {
      checked.push_back(std::move(*found));
    }
  }
  steps.erase(first, steps.end());
  std::move(checked.begin(), checked.end(), std::back_inserter(steps));
}

// Notes the line, which starts at `lineStart` in `text`, when it is a step. A line that cannot
// give items (it holds none of itemStepTypes as a string) is only noted, unchecked, until the read
// meets a step dated by the number of steps before it (Antigravity's steps): that step needs the
// lines before it checked, and from then on the read checks every line (`counting`). Claude
// Code's lines carry their own times, so a read of its transcript never checks its largest
// lines, which are request records.
void scanLine(std::string_view line, std::size_t lineStart, bool mayGiveItems,
              std::string_view text, std::vector<TailStep>& steps, bool& counting) {
  if (!mayGiveItems) {
    if (!line.empty()) steps.push_back({lineStart, {}, std::nullopt, line.size()});
    return;
  }
  std::optional<TailStep> step = checkedStep(line, lineStart);
  if (!step) return;
  if (!counting && datedByCount(*step)) {
    checkLinesNotChecked(text, steps);
    counting = true;
  }
  steps.push_back(std::move(*step));
}

// Where the tail's first whole line starts: after its first line feed when the tail starts
// inside the file (its first line is partial); nothing when it holds no whole line.
std::optional<std::size_t> firstLineStart(std::string_view text, bool cut) {
  if (!cut) return 0;
  std::size_t lineFeed = text.find('\n');
  if (lineFeed == std::string_view::npos) return std::nullopt;
  return lineFeed + 1;
}

constexpr std::size_t readPieceBytes = 256 * 1024;

// Scans the lines of the text from `from`, a line's start, up to the end of its last line that
// ends with a line feed, and an unfinished last line too when `last`; returns where it stopped.
// `checkedEnd` becomes the end of the last line scanned that ends with a line feed; `counting`
// is as scanLine keeps it.
std::size_t scanLines(std::string_view text, std::size_t from, bool last,
                      std::vector<TailStep>& steps, std::size_t& checkedEnd, bool& counting) {
  const char* end = text.data() + text.size();
  std::size_t at = from;
  while (at < text.size()) {
    std::size_t lineEnd;
    bool mayGiveItems = true;
    if (counting) {
      lineEnd = std::min(text.find('\n', at), text.size());
    } else {
      JsonLineLook look = lookAtJsonLine(text.data() + at, end, itemStepTypes);
      lineEnd = static_cast<std::size_t>(look.end - text.data());
      mayGiveItems = look.mayHoldWords;
    }
    bool lineFeed = lineEnd < text.size();
    if (!lineFeed && !last) break;
    std::string_view line = text.substr(at, lineEnd - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    scanLine(line, at, mayGiveItems, text, steps, counting);
    at = lineFeed ? lineEnd + 1 : lineEnd;
    if (lineFeed) checkedEnd = at;
  }
  return at;
}

// Reads a transcript tail as its pieces arrive. Lines that the read cache holds unchanged are
// taken from it once all the bytes they share are found the same; the others are scanned as
// their pieces arrive, while the text is still in the processor's cache.
class TailReader {
 public:
  TailReader(TranscriptReadCache& cache, std::uint64_t start, bool cut)
      : cache_(cache), start_(start), cut_(cut) {
    // Only a tail that starts at or after the cached one can hold the cached lines.
    if (cache.text && start >= cache.start && start - cache.start <= cache.length) {
      shift_ = static_cast<std::size_t>(start - cache.start);
      shared_ = cache.length - shift_;
    } else {
      reuse_ = Reuse::no;
    }
  }

  // The text read so far, from the tail's start; `last` once the file's end was met. Every call
  // sees the text of the calls before it at its start.
  void arrived(std::string_view text, bool last) {
    if (!firstLine_) {
      firstLine_ = firstLineStart(text, cut_);
      if (!firstLine_) return;  // the partial first line goes on; with `last`, there is no line
      next_ = *firstLine_;
    }
    if (reuse_ == Reuse::undecided) decideReuse(text, last);
    if (reuse_ == Reuse::undecided) return;
    next_ = scanLines(text, next_, last, steps_, checkedEnd_, counting_);
  }

  // The text moved from `from` to `to`, as when its buffer grew.
  void moveTo(const char* from, const char* to) {
    for (TailStep& step : steps_) moveStep(step.scanned, from, to, 0);
  }

  // The items once the whole tail has arrived in `text`, the buffer that then moves into the
  // cache.
  NewestItems finish(std::unique_ptr<char[]> text, std::size_t length, std::uint64_t now) {
    if (!firstLine_) return {};
    DatedSteps dated(text.get(), steps_, stepDates(steps_, now));
    NewestItems items = newestItems(dated);
    items.cut = cut_;
    cache_.claudeLines = dated.hasClaudeLines();
    // The step of an unfinished last line is not kept: the line may still grow.
    if (!steps_.empty() && steps_.back().lineStart >= checkedEnd_) steps_.pop_back();
    cache_.text = std::move(text);
    cache_.length = length;
    cache_.start = start_;
    cache_.checkedEnd = checkedEnd_;
    cache_.steps = std::move(steps_);
    return items;
  }

 private:
  enum class Reuse { undecided, no, done };

  static std::string_view moved(std::string_view view, const char* from, const char* to,
                                std::size_t shift) {
    return view.empty() ? view : std::string_view(to + (view.data() - from) - shift, view.size());
  }
  // Every view of the step into its line, moved with the line's text.
  static void moveStep(ScannedStep& step, const char* from, const char* to, std::size_t shift) {
    for (std::string_view* view : {&step.content, &step.toolCalls, &step.message, &step.payload,
                                   &step.origin, &step.rowSource}) {
      *view = moved(*view, from, to, shift);
    }
  }

  void decideReuse(std::string_view text, bool last) {
    std::size_t comparable = std::min(text.size(), shared_);
    if (std::memcmp(text.data() + compared_, cache_.text.get() + shift_ + compared_,
                    comparable - compared_) != 0) {
      reuse_ = Reuse::no;
      return;
    }
    compared_ = comparable;
    if (compared_ < shared_) {
      // A tail that ends before the cached one does is not its continuation.
      if (last) reuse_ = Reuse::no;
      return;
    }
    reuse_ = Reuse::done;
    if (cache_.checkedEnd < shift_ + *firstLine_) return;
    // The cached steps move over with their pieces, those before the first whole line dropped;
    // the cache is replaced when the read ends, or emptied when it fails.
    steps_ = std::move(cache_.steps);
    cache_.steps.clear();
    std::size_t firstKept = shift_ + *firstLine_;
    steps_.erase(steps_.begin(),
                 std::find_if(steps_.begin(), steps_.end(),
                              [&](const TailStep& step) { return step.lineStart >= firstKept; }));
    for (TailStep& step : steps_) {
      step.lineStart -= shift_;
      moveStep(step.scanned, cache_.text.get(), text.data(), shift_);
    }
    next_ = cache_.checkedEnd - shift_;
    checkedEnd_ = next_;
  }

  TranscriptReadCache& cache_;
  std::uint64_t start_;
  bool cut_;
  Reuse reuse_ = Reuse::undecided;
  std::size_t shift_ = 0;     // where the cached tail's text lies in this one: from -shift_
  std::size_t shared_ = 0;    // the length of the text both hold
  std::size_t compared_ = 0;  // how much of it was found the same so far
  std::optional<std::size_t> firstLine_;
  std::size_t next_ = 0;  // the start of the next line to scan
  std::size_t checkedEnd_ = 0;
  bool counting_ = false;
  std::vector<TailStep> steps_;
};

}  // namespace

TranscriptPaths transcriptPathsOf(const Registry& registry, const std::string& chatId) {
  TranscriptPaths paths;
  // The chat's agent by its saved entry, else by its live session's client.
  SavedChat entry;
  std::string client;
  if (auto session = registry.sessions.find(chatId); session != registry.sessions.end()) {
    paths.session = session->second->transcriptPath;
    client = session->second->client;
  }
  if (auto saved = registry.savedChats->find(chatId); saved != registry.savedChats->end()) {
    paths.saved = saved->second.transcriptPath.value_or("");
    entry = saved->second;
  }
  if (isBlank(entry.client) && !client.empty()) entry.client = std::move(client);
  paths.wholeChat = agentOfChat(entry, chatId).wholeChat;
  return paths;
}

namespace {

// A chat's transcript, and its format when it is read whole.
struct FoundTranscript {
  fs::path path;
  const WholeChatFormat* wholeChat = nullptr;
};

// The file of a chat read whole that was written last; `files` is not empty.
fs::path lastWritten(const std::vector<fs::path>& files) {
  fs::path last = files.back();
  std::error_code error;
  fs::file_time_type lastTime = fs::last_write_time(last, error);
  for (const fs::path& file : files) {
    fs::file_time_type time = fs::last_write_time(file, error);
    if (!error && time > lastTime) {
      last = file;
      lastTime = time;
    }
  }
  return last;
}

std::optional<FoundTranscript> findTranscript(const TranscriptPaths& paths,
                                              const std::string& chatId) {
  std::optional<FoundTranscript> found;
  // The live session's, then the saved chat's (a Claude Code chat's, found when it was
  // completed).
  for (const std::string* known : {&paths.session, &paths.saved}) {
    if (known->empty()) continue;
    fs::path candidate = platform::pathFromUtf8(*known);
    if (pathExists(candidate)) {
      found = FoundTranscript{candidate, paths.wholeChat};
      break;
    }
  }
  // Then the one an agent's files name by the chat's id alone (Antigravity's, Gemini CLI's).
  for (auto agent = knownAgents().begin(); !found && agent != knownAgents().end(); ++agent) {
    if (!(*agent)->transcriptPath) continue;
    if (auto path = (*agent)->transcriptPath(chatId); path && pathExists(*path)) {
      found = FoundTranscript{*path, (*agent)->wholeChat};
    }
  }
  if (found && found->wholeChat) {
    std::vector<fs::path> files = found->wholeChat->files(found->path);
    if (!files.empty()) found->path = lastWritten(files);
  }
  return found;
}

}  // namespace

std::optional<fs::path> transcriptPathFor(const TranscriptPaths& paths, const std::string& chatId) {
  std::optional<FoundTranscript> found = findTranscript(paths, chatId);
  if (!found) return std::nullopt;
  return found->path;
}

std::string openChatId(const Json& document) {
  const Json* convo = member(document, "convo");
  return convo ? std::string(stringText(member(*convo, "chat"))) : std::string();
}

ConvoSource takeConvoSource(const Registry& registry, const Json& document) {
  ConvoSource source;
  std::string chat = openChatId(document);
  if (chat.empty()) return source;
  if (auto log = registry.chatLogs.find(chat); log != registry.chatLogs.end()) {
    source.chatLog = log->second;
  }
  source.transcripts = transcriptPathsOf(registry, chat);
  return source;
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
  std::optional<std::size_t> firstLine = firstLineStart(bytes, cut);
  if (!firstLine) return Json::array();
  std::vector<TailStep> steps;
  std::size_t checkedEnd = 0;
  bool counting = false;
  scanLines(bytes, *firstLine, true, steps, checkedEnd, counting);
  std::vector<std::uint64_t> dates = stepDates(steps, now);
  return itemsJson(newestItems(DatedSteps(bytes.data(), steps, std::move(dates))).items);
}

namespace {

// The newest items of the file's tail, read with the cache as readTranscriptItems reads it.
NewestItems readNewestItems(std::istream& file, std::uint64_t size, std::uint64_t now,
                            TranscriptReadCache& cache) {
  std::uint64_t start = size > transcriptTailBytes ? size - transcriptTailBytes : 0;
  cache.claudeLines = false;
  file.clear();
  file.seekg(static_cast<std::streamoff>(start));
  if (!file) return {};
  TailReader reader(cache, start, size > transcriptTailBytes);
  // The tail is read a piece at a time, and what arrived is taken in at once, while it is still
  // in the processor's cache. One byte more than expected, so that the end of the file is met
  // without growing the buffer.
  std::size_t capacity = static_cast<std::size_t>(size - start) + 1;
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t filled = 0;
  // The file may have grown since its size was taken: read on to its end.
  for (;;) {
    if (filled == capacity) {
      std::size_t larger = capacity + 65536;
      auto moved = std::make_unique_for_overwrite<char[]>(larger);
      std::memcpy(moved.get(), buffer.get(), filled);
      reader.moveTo(buffer.get(), moved.get());
      buffer = std::move(moved);
      capacity = larger;
    }
    std::size_t wanted = std::min(readPieceBytes, capacity - filled);
    file.read(buffer.get() + filled, static_cast<std::streamsize>(wanted));
    filled += static_cast<std::size_t>(file.gcount());
    if (file.bad()) {
      cache = {};
      return {};
    }
    if (!file) break;
    reader.arrived(std::string_view(buffer.get(), filled), false);
  }
  reader.arrived(std::string_view(buffer.get(), filled), true);
  return reader.finish(std::move(buffer), filled, now);
}

}  // namespace

namespace {

using ChatFile = WholeChatCache::File;

// The bytes of the file from `from` to its end as it is when opened; nothing on a read error or
// when it is shorter.
std::optional<std::string> readFileFrom(const fs::path& path, std::uint64_t from) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(0, std::ios::end);
  std::streamoff length = file.tellg();
  if (!file || length < 0 || static_cast<std::uint64_t>(length) < from) return std::nullopt;
  file.seekg(static_cast<std::streamoff>(from));
  std::string bytes(static_cast<std::size_t>(static_cast<std::uint64_t>(length) - from), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (file.bad()) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  return bytes;
}

// The chat's files as they are now (their sizes on the disk), those that are not regular files
// (a pipe would hold the read up) and the earliest while the rest holds more than wholeChatBytes
// (`skipped`) left out; nothing when one cannot be looked at.
std::optional<std::vector<ChatFile>> chatFilesNow(const WholeChatFormat& format,
                                                  const fs::path& transcript, bool& skipped) {
  std::vector<ChatFile> files;
  std::uint64_t total = 0;
  for (fs::path& path : format.files(transcript)) {
    if (!isRegularFile(path)) continue;
    std::error_code error;
    std::uint64_t size = fs::file_size(path, error);
    if (error) return std::nullopt;
    fs::file_time_type modified = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    files.push_back({std::move(path), size, modified, std::nullopt});
    total = saturatingAdd(total, size);
  }
  skipped = false;
  while (files.size() > 1 && total > wholeChatBytes) {
    total -= files.front().size;
    files.erase(files.begin());
    skipped = true;
  }
  return files;
}

// Reads what the cache's reader has not read of the file numbered `index`, as it is now
// (`now`): nothing when it is unchanged, what it grew by when it can be read on, else nothing
// and false (it has to be read anew).
bool readOn(WholeChatCache& cache, std::size_t index, ChatFile& now) {
  const ChatFile& before = cache.files[index];
  if (now.path != before.path) return false;
  if (now.size == before.size && now.modified == before.modified) {
    now.readOn = before.readOn;
    return true;
  }
  if (!before.readOn || now.size <= before.size) return false;
  std::optional<std::string> bytes = readFileFrom(now.path, *before.readOn);
  if (!bytes) return false;
  std::optional<std::size_t> taken = cache.reader->read(index, *bytes);
  if (!taken) return false;
  now.size = *before.readOn + bytes->size();
  now.readOn = *before.readOn + *taken;
  return true;
}

// Brings the cache up to the chat's files as they are now (WholeChatCache); false on a read
// error, the cache then emptied.
bool readWholeChat(const WholeChatFormat& format, const fs::path& transcript,
                   WholeChatCache& cache) {
  bool skipped = false;
  std::optional<std::vector<ChatFile>> now = chatFilesNow(format, transcript, skipped);
  if (!now || now->empty()) {
    cache = {};
    return false;
  }
  if (cache.reader && skipped == cache.skipped && now->size() >= cache.files.size()) {
    std::size_t kept = 0;
    while (kept < cache.files.size() && readOn(cache, kept, (*now)[kept])) ++kept;
    if (kept < cache.files.size()) cache.reader = nullptr;  // read anew below
  } else {
    cache.reader = nullptr;
  }
  if (!cache.reader) {
    cache.reader = format.newReader();
    cache.files.clear();
  }
  // The files added since (all of them when read anew).
  for (std::size_t i = cache.files.size(); i < now->size(); ++i) {
    ChatFile& file = (*now)[i];
    std::optional<std::string> bytes = readFileFrom(file.path, 0);
    if (!bytes) {
      cache = {};
      return false;
    }
    file.size = bytes->size();
    file.readOn = cache.reader->read(i, *bytes);
  }
  cache.files = std::move(*now);
  cache.skipped = skipped;
  return true;
}

// The page of at most `limit` items before the newest `shown` of all a chat's items.
NewestItems pageOf(const std::vector<ConvoItem>& items, std::size_t shown, std::size_t limit,
                   bool skipped) {
  std::size_t end = items.size() - std::min(shown, items.size());
  std::size_t begin = end - std::min(limit, end);
  NewestItems page;
  page.items.assign(items.begin() + static_cast<std::ptrdiff_t>(begin),
                    items.begin() + static_cast<std::ptrdiff_t>(end));
  page.earlier = begin;
  page.more = skipped;
  page.cut = skipped;
  return page;
}

}  // namespace

Json readTranscriptItems(std::istream& file, std::uint64_t size, std::uint64_t now) {
  TranscriptReadCache unused;
  return readTranscriptItems(file, size, now, unused);
}

Json readTranscriptItems(std::istream& file, std::uint64_t size, std::uint64_t now,
                         TranscriptReadCache& cache) {
  return itemsJson(readNewestItems(file, size, now, cache).items);
}

NewestItems readEarlierItems(std::istream& file, std::uint64_t size, std::size_t shown,
                             std::uint64_t now) {
  std::size_t wanted = shown + maxConvoItems;
  for (std::uint64_t window = transcriptTailBytes;; window *= 2) {
    std::uint64_t start = size > window ? size - window : 0;
    file.clear();
    file.seekg(static_cast<std::streamoff>(start));
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (file.bad()) return {};
    bytes.resize(static_cast<std::size_t>(file.gcount()));
    NewestItems newest;
    newest.cut = start > 0;
    if (std::optional<std::size_t> firstLine = firstLineStart(bytes, newest.cut)) {
      std::vector<TailStep> steps;
      std::size_t checkedEnd = 0;
      bool counting = false;
      scanLines(bytes, *firstLine, true, steps, checkedEnd, counting);
      std::vector<std::uint64_t> dates = stepDates(steps, now);
      NewestItems read =
          newestItems(DatedSteps(bytes.data(), steps, std::move(dates)), wanted, true);
      newest.items = std::move(read.items);
      newest.earlier = read.earlier;
      newest.more = read.more;
    }
    bool enough = newest.items.size() >= wanted;
    if (enough || !newest.cut || window >= earlierWindowBytes) {
      // The page: what comes before the items already shown.
      std::size_t keep = newest.items.size() > shown ? newest.items.size() - shown : 0;
      newest.items.resize(keep);
      newest.more = newest.more || newest.cut;
      return newest;
    }
  }
}

NewestItems readEarlierChatItems(const TranscriptPaths& paths, const std::string& chatId,
                                 std::size_t shown, std::uint64_t now) {
  std::optional<FoundTranscript> found = findTranscript(paths, chatId);
  if (!found) return {};
  if (found->wholeChat) {
    WholeChatCache read;
    if (!readWholeChat(*found->wholeChat, found->path, read)) return {};
    return pageOf(read.reader->items(), shown, maxConvoItems, read.skipped);
  }
  if (!isRegularFile(found->path)) return {};
  std::ifstream file(found->path, std::ios::binary);
  file.seekg(0, std::ios::end);
  std::streamoff length = file.tellg();
  if (!file || length < 0) return {};
  NewestItems page = readEarlierItems(file, static_cast<std::uint64_t>(length), shown, now);
  SubagentLines fresh;
  foldClaudeSubagents(found->path, page.items, fresh);
  return page;
}

NewestItems readNewestChatItems(const TranscriptPaths& paths, const std::string& chatId,
                                std::uint64_t now) {
  std::optional<FoundTranscript> found = findTranscript(paths, chatId);
  if (!found) return {};
  if (found->wholeChat) {
    WholeChatCache read;
    if (!readWholeChat(*found->wholeChat, found->path, read)) return {};
    return pageOf(read.reader->items(), 0, maxConvoItems, read.skipped);
  }
  if (!isRegularFile(found->path)) return {};
  std::ifstream file(found->path, std::ios::binary);
  file.seekg(0, std::ios::end);
  std::streamoff length = file.tellg();
  if (!file || length < 0) return {};
  TranscriptReadCache unused;
  return readNewestItems(file, static_cast<std::uint64_t>(length), now, unused);
}

Json earlierPageJson(NewestItems page) {
  Json json = Json::object();
  json["earlier"] = page.earlier;
  json["earlierMore"] = page.more;
  json["items"] = itemsJson(std::move(page.items));
  return json;
}

FilledConvo completeConvo(const Json& documentConvo, const ConvoSource& source,
                          TranscriptView& view, std::uint64_t now) {
  FilledConvo filled{documentConvo, std::nullopt};
  if (!documentConvo.is_object()) return filled;
  Json& convo = filled.convo;
  std::string chat(stringText(member(convo, "chat")));
  const Json* givenItems = member(convo, "items");
  bool given = givenItems && givenItems->is_array() && !givenItems->empty();
  if (chat.empty()) return filled;

  const std::optional<std::deque<TranscriptItem>>& log = source.chatLog;
  if (given) {
    if (log && !log->empty()) mergeChatLog(convo["items"], *log);
    return filled;
  }

  std::optional<FoundTranscript> found = findTranscript(source.transcripts, chat);
  if (!found) {
    if (log) {
      if (log->empty()) return filled;
      Json items = Json::array();
      for (const TranscriptItem& item : *log) items.push_back(item);
      convo["items"] = std::move(items);
      convo["note"] = "";
    } else if (stringText(member(convo, "note")) == noteNotOnComputer) {
      convo["note"] = noteSentThroughCorvane;
    }
    return filled;
  }

  const fs::path& path = found->path;
  Lock hold(view.lock);
  NewestItems newest;
  if (found->wholeChat) {
    if (!readWholeChat(*found->wholeChat, path, view.wholeChat)) return filled;
    newest = pageOf(view.wholeChat.reader->items(), 0, maxConvoItems, view.wholeChat.skipped);
  } else {
    if (!isRegularFile(path)) return filled;
    std::ifstream file(path, std::ios::binary);
    if (!file) return filled;
    file.seekg(0, std::ios::end);
    std::streamoff length = file.tellg();
    if (length < 0) return filled;
    newest = readNewestItems(file, static_cast<std::uint64_t>(length), now, view.cache);
    // Read here, not with the lines: a subagent's transcript changes apart from its parent's,
    // whose lines are kept read.
    foldClaudeSubagents(path, newest.items, view.subagents);
  }
  newest.more = newest.more || newest.cut;
  std::vector<ConvoItem>& items = newest.items;
  // What was sent through the server and is not in the transcript yet (the message just sent, a
  // failed run's text) stays in view after it, where the transcript dates its items by their own
  // times (Claude Code's lines, a whole chat's records) so that the newer entries can be told.
  std::vector<const TranscriptItem*> logged;
  if ((found->wholeChat || view.cache.claudeLines) && log) {
    logged = newerLogEntries(
        items, *log, [](const ConvoItem& item) { return item.at; },
        [](const ConvoItem& item) {
          return ItemKey{convoKindName(item.kind), trimWhitespace(item.text)};
        });
  }
  if (items.empty() && logged.empty()) return filled;
  // A place for "items" among the members, in key order.
  if (newest.earlier > 0 || newest.more) convo["earlier"] = newest.earlier;
  if (newest.more) convo["earlierMore"] = true;
  convo["items"] = nullptr;
  convo["note"] = "";
  filled.itemsText = itemsText(items, logged);
  return filled;
}

void appendFilledConvo(std::string& out, const FilledConvo& filled) {
  if (!filled.itemsText) {
    appendJson(out, filled.convo);
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : filled.convo.items()) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    if (key == "items") {
      out += *filled.itemsText;
    } else {
      appendJson(out, value);
    }
  }
  out += '}';
}

}  // namespace corvane
