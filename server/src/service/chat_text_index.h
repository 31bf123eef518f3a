// What the page's filter looks through besides labels and folders: the words of every chat's
// newest conversation items. A thread of its own reads them from the chats' transcripts when a
// transcript's size or time changes, folds them to lower case and keeps at most chatTextChars of
// each (the newest), so that a search only reads memory and never waits for a transcript.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/convo.h"
#include "agents/convo_item.h"
#include "util/lock.h"

namespace corvane {

struct ServerState;

// The newest text kept of one chat's conversation.
inline constexpr std::size_t chatTextChars = 16 * 1024;
// Chats indexed at most; beyond them the filter finds chats by their labels and folders only.
inline constexpr std::size_t indexedChatsLimit = 2000;
// A query longer than this is refused; words beyond searchWordsLimit are not looked for.
inline constexpr std::size_t searchQueryChars = 200;
inline constexpr std::size_t searchWordsLimit = 8;

// The words of a query: split at white space, ASCII letters folded to lower case, at most
// searchWordsLimit of them.
std::vector<std::string> searchWords(std::string_view query);
// The text a filter looks through of a conversation's items: the texts of its messages and
// markers and the shown text of its tool calls, newest last, folded to lower case, the newest
// `limit` bytes kept (cut at a character's start).
std::string searchTextOfItems(std::span<const ConvoItem> items, std::size_t limit);
// Whether the text holds every word.
bool holdsEveryWord(std::string_view text, std::span<const std::string> words);

// A chat to index: the transcripts the registry names for it, and the file whose size and time
// tell that its conversation changed (transcriptPathFor).
struct IndexedChat {
  std::string id;
  TranscriptPaths paths;
  std::filesystem::path transcript;
};

class ChatTextIndex {
 public:
  // Reads a chat's newest conversation items; none on a read error.
  using ReadItems = std::function<std::vector<ConvoItem>(const IndexedChat&)>;

  // Brings the index to these chats (the first indexedChatsLimit of them): a chat whose
  // transcript has the size and time it had at its last read keeps its text, the others are read
  // again, and chats no longer named are forgotten. The reads happen without the index's lock.
  void refresh(std::span<const IndexedChat> chats, const ReadItems& readItems) EXCLUDES(lock_);
  // The ids of the chats whose text holds every word, in no particular order.
  std::vector<std::string> find(std::span<const std::string> words) const EXCLUDES(lock_);

 private:
  struct Entry {
    std::filesystem::path transcript;
    std::uintmax_t size = 0;
    std::int64_t modified = 0;
    std::string text;
  };
  mutable Mutex lock_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(lock_);
};

// The production reader: the chat's newest items as the conversation view reads them.
std::vector<ConvoItem> readIndexedItems(const IndexedChat& chat);
// The chats the registry knows (its saved chats and live sessions) with a transcript on disk.
std::vector<IndexedChat> chatsToIndex(ServerState& state);
// Refreshes the state's index every few seconds, for the life of the process.
void indexChatTexts(ServerState& state);

}  // namespace corvane
