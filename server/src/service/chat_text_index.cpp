/*
 * Keeps recent chat text in memory, in lower case, and answers word searches from it. A loop
 * collects chats from the registry under registryLock, looks up their transcript files after
 * releasing it, and passes the list to the index, which reads again only where a file's stamp
 * differs. Searches scan the stored texts under the index's own lock. Query words and stored text
 * go through the same folding, so a plain substring search ignores ASCII case.
 */
#include "service/chat_text_index.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "service/server_state.h"

namespace corvane {

namespace {

namespace fs = std::filesystem;

// How often the index looks at the chats' transcripts; a search finds a new reply this late.
constexpr auto indexPeriod = std::chrono::seconds(3);

// Changes A to Z only: the bytes of multi-byte UTF-8 characters pass through untouched and the
// length stays the same.
char folded(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string foldedText(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), folded);
  return out;
}

// The newline keeps a word from matching across two pieces, since search words are split at
// newlines and never contain one.
void appendText(std::string& out, std::string_view piece) {
  if (piece.empty()) return;
  if (!out.empty()) out += '\n';
  out += piece;
}

struct TranscriptStamp {
  std::uintmax_t size = 0;
  std::int64_t modified = 0;
};

std::optional<TranscriptStamp> stampOf(const fs::path& transcript) {
  std::error_code error;
  TranscriptStamp stamp;
  stamp.size = fs::file_size(transcript, error);
  if (error) return std::nullopt;
  fs::file_time_type modified = fs::last_write_time(transcript, error);
  if (error) return std::nullopt;
  // The raw tick count is only compared for equality, so its unit and epoch do not matter.
  stamp.modified = modified.time_since_epoch().count();
  return stamp;
}

}  // namespace

std::vector<std::string> searchWords(std::string_view query) {
  std::vector<std::string> words;
  std::size_t at = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (at < query.size() && words.size() < searchWordsLimit) {
    while (at < query.size() && space(query[at])) ++at;
    std::size_t end = at;
    while (end < query.size() && !space(query[end])) ++end;
    // White space at the end of the query leaves an empty range here, which must not become a
    // word: an empty word is found in every text.
    if (end > at) words.push_back(foldedText(query.substr(at, end - at)));
    at = end;
  }
  return words;
}

std::string searchTextOfItems(std::span<const ConvoItem> items, std::size_t limit) {
  std::string text;
  for (const ConvoItem& item : items) {
    appendText(text, item.text);
    for (const ToolSummary& tool : item.tools) appendText(text, tool.text);
  }
  if (text.size() > limit) {
    // With a limit of 16384, a text of 20000 bytes is cut at 3616; if bytes 3616 and 3617 are
    // continuation bytes, the cut moves to 3618 and slightly less than the limit is kept.
    std::size_t start = text.size() - limit;
    // Not inside a UTF-8 sequence: continuation bytes are 10xxxxxx.
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      ++start;
    }
    text.erase(0, start);
  }
  return foldedText(text);
}

// The words must be folded already. With no words the answer is true, which is why find returns
// early for an empty list.
bool holdsEveryWord(std::string_view text, std::span<const std::string> words) {
  return std::all_of(words.begin(), words.end(), [&](const std::string& word) {
    return text.find(word) != std::string_view::npos;
  });
}

void ChatTextIndex::refresh(std::span<const IndexedChat> chats, const ReadItems& readItems) {
  if (chats.size() > indexedChatsLimit) chats = chats.first(indexedChatsLimit);
  std::unordered_set<std::string> named;
  for (const IndexedChat& chat : chats) {
    // Named before the stamp is taken, so a chat whose file cannot be examined just now keeps its
    // earlier text instead of being erased below.
    named.insert(chat.id);
    std::optional<TranscriptStamp> stamp = stampOf(chat.transcript);
    if (!stamp) continue;
    {
      Lock hold(lock_);
      auto known = entries_.find(chat.id);
      if (known != entries_.end() && known->second.transcript == chat.transcript &&
          known->second.size == stamp->size && known->second.modified == stamp->modified) {
        continue;
      }
    }
    // The stamp dates from before the read: if the file grows meanwhile, the stored stamp is
    // outdated and the next refresh reads it again.
    Entry entry{chat.transcript, stamp->size, stamp->modified,
                searchTextOfItems(readItems(chat), chatTextChars)};
    Lock hold(lock_);
    entries_.insert_or_assign(chat.id, std::move(entry));
  }
  Lock hold(lock_);
  std::erase_if(entries_, [&](const auto& entry) { return !named.contains(entry.first); });
}

std::vector<std::string> ChatTextIndex::find(std::span<const std::string> words) const {
  std::vector<std::string> found;
  if (words.empty()) return found;
  Lock hold(lock_);
  for (const auto& [id, entry] : entries_) {
    if (holdsEveryWord(entry.text, words)) found.push_back(id);
  }
  return found;
}

std::vector<ConvoItem> readIndexedItems(const IndexedChat& chat) {
  return readNewestChatItems(chat.paths, chat.id, nowMillis()).items;
}

std::vector<IndexedChat> chatsToIndex(ServerState& state) {
  std::vector<std::pair<std::string, TranscriptPaths>> known;
  {
    Lock hold(state.registryLock);
    // Live sessions go in first, so when the limit is reached it is saved chats that are left out.
    for (const auto& [id, session] : state.registry.sessions) {
      known.emplace_back(id, transcriptPathsOf(state.registry, id));
    }
    for (const auto& [id, chat] : *state.registry.savedChats) {
      if (!state.registry.sessions.contains(id)) {
        known.emplace_back(id, transcriptPathsOf(state.registry, id));
      }
    }
  }
  std::vector<IndexedChat> chats;
  for (auto& [id, paths] : known) {
    // Only chats with a transcript count towards the limit.
    if (chats.size() == indexedChatsLimit) break;
    if (std::optional<fs::path> transcript = transcriptPathFor(paths, id)) {
      chats.push_back(IndexedChat{std::move(id), std::move(paths), std::move(*transcript)});
    }
  }
  return chats;
}

void indexChatTexts(ServerState& state) {
  for (;;) {
    std::vector<IndexedChat> chats = chatsToIndex(state);
    state.chatTexts.refresh(chats, readIndexedItems);
    std::this_thread::sleep_for(indexPeriod);
  }
}

}  // namespace corvane
