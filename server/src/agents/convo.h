// The conversation view of the snapshot: the open chat's messages from its transcript and chat log.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/transcript_cache.h"
#include "registry/registry.h"
#include "util/json.h"

namespace corvane {

// Larger transcripts are read from this far before their end.
inline constexpr std::uint64_t transcriptTailBytes = 2'000'000;
// Items kept from one transcript read, the newest.
inline constexpr std::size_t maxConvoItems = 120;
// An earlier page of a conversation is read from windows of the transcript's end that double from
// transcriptTailBytes up to this size.
inline constexpr std::uint64_t earlierWindowBytes = 256'000'000;
// Chat-log entries are compared with this many of the newest items before they are merged.
inline constexpr std::size_t duplicateWindow = 4;
// A chat read whole (WholeChatFormat) is read from its newest files that hold this much together,
// the newest at least.
inline constexpr std::uint64_t wholeChatBytes = earlierWindowBytes;
// Transcript steps are dated this long before the read.
inline constexpr std::uint64_t transcriptAtOffsetMs = 10'000;

// The controller's note for a chat it has no messages of, and the server's replacement when the
// server has none either.
inline constexpr std::string_view noteNotOnComputer =
    "This chat's messages aren't on this computer.";
inline constexpr std::string_view noteSentThroughCorvane =
    "Messages sent through Corvane to this chat appear here.";

// Items of a transcript read, the newest, and how many items come before them among those built;
// `more` tells that more may come before those counted (steps not read for items, or the read
// started inside the file: `cut`).
struct NewestItems {
  std::vector<ConvoItem> items;
  std::size_t earlier = 0;
  bool more = false;
  bool cut = false;
};

// The transcripts the registry knows of for a chat: its live session's and its saved entry's
// "transcriptPath" (each empty when there is none), and the format of its agent's chats when
// they are read whole (null when read line by line).
struct TranscriptPaths {
  std::string session;
  std::string saved;
  const WholeChatFormat* wholeChat = nullptr;
};

// What the conversation view needs of the registry, taken out of it under registryLock.
struct ConvoSource {
  std::optional<std::deque<TranscriptItem>> chatLog;  // the open chat's log, when it has one
  TranscriptPaths transcripts;                        // the open chat's transcripts
};

// The open chat of a state document: "convo"."chat" when it is a string, else empty.
std::string openChatId(const Json& document);
// The conversation view's part of the registry for the document's open chat.
ConvoSource takeConvoSource(const Registry& registry, const Json& document);
// The transcripts the registry names for a chat.
TranscriptPaths transcriptPathsOf(const Registry& registry, const std::string& chatId);

// A snapshot's "convo" completed with the open chat's messages. Items read from a transcript,
// up to 120 of them, are kept as the JSON text of their array, written where the snapshot writes
// "items", instead of as a JSON value built only to be written.
struct FilledConvo {
  Json convo;                            // the "convo", its "note" set; its "items" when no text
  std::optional<std::string> itemsText;  // when set, the text of "items"
};

// The document's "convo" completed with the open chat's messages, with "earlier" (how many items
// are known to come before them) when there are any or may be more, and "earlierMore" true when
// more may come before those counted: the tail's steps before its newest items are not read for
// items (NewestItems::more), so that the tail stays as fast to show; a page (readEarlierItems)
// counts them. Reads the transcript without
// registryLock, under the view's own lock.
FilledConvo completeConvo(const Json& convo, const ConvoSource& source, TranscriptView& view,
                          std::uint64_t now) EXCLUDES(view.lock);
// Appends the completed "convo" as dumpJson writes it.
void appendFilledConvo(std::string& out, const FilledConvo& filled);

// The live session's transcript when it exists, else the saved chat's "transcriptPath" when that
// exists, else the transcript an agent's files name by the chat's id (Antigravity's, Gemini
// CLI's) when that exists. For a chat read whole: of the files of that chat, the one written
// last (the newest by modification time), whose size changes as the chat does.
std::optional<std::filesystem::path> transcriptPathFor(const TranscriptPaths& paths,
                                                       const std::string& chatId);

// The bytes from the read position (2,000,000 before the end when `size` is larger) to the end
// of the file; nothing on a read error.
std::optional<std::string> readTranscriptTail(std::istream& file, std::uint64_t size);

// The conversation items of the transcript's tail: the newest 120, each step dated just before
// `now`. `cut` tells that the tail starts inside the file, so its first line is partial.
Json transcriptItemsFromTail(std::string_view bytes, bool cut, std::uint64_t now);

// The items of the file's tail, read as readTranscriptTail reads it, as transcriptItemsFromTail
// gives them; no items on a read error.
Json readTranscriptItems(std::istream& file, std::uint64_t size, std::uint64_t now);
// The same, with the steps of the lines that `cache` holds unchanged taken from it; the cache
// then holds this read.
Json readTranscriptItems(std::istream& file, std::uint64_t size, std::uint64_t now,
                         TranscriptReadCache& cache);

// The page of at most maxConvoItems items that comes before the newest `shown` items of the file
// (as readTranscriptItems reads them, `shown` of them counted), read from windows of its end that
// double from transcriptTailBytes until they hold the page or the whole file, or reach
// earlierWindowBytes; "earlier" counts the items before the page in the window, "earlierMore"
// tells that the window starts inside the file. Antigravity's
// steps are dated by their number in the window read.
NewestItems readEarlierItems(std::istream& file, std::uint64_t size, std::size_t shown,
                             std::uint64_t now);
// The page before the newest `shown` items of the chat's transcript, found as transcriptPathFor
// finds it: as readEarlierItems reads it, or, for a chat read whole, the items of all of it
// ("earlierMore" only when files were left out, wholeChatBytes); no items when there is none.
NewestItems readEarlierChatItems(const TranscriptPaths& paths, const std::string& chatId,
                                 std::size_t shown, std::uint64_t now);
// The newest items of the chat as the conversation view reads them, without its caches: from the
// transcript's tail (transcriptTailBytes), or a whole chat's files; none when there is none.
NewestItems readNewestChatItems(const TranscriptPaths& paths, const std::string& chatId,
                                std::uint64_t now);
// {"earlier","earlierMore","items"} of a page.
Json earlierPageJson(NewestItems page);

}  // namespace corvane
