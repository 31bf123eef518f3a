// The server's memory of agents, saved chats, queued runs, chat logs and the controller's state
// document. Everything here is guarded by ServerState::registryLock.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/transcript_cache.h"
#include "core/json.h"
#include "platform/platform.h"

namespace corvane {

inline constexpr std::size_t maxRunsPerSession = 5;
inline constexpr std::size_t maxChatLogItems = 200;
inline constexpr std::uint64_t sessionExpiryMs = 30000;
inline constexpr std::uint64_t uiBridgeFreshMs = 8000;

// One agent that said hello.
struct SessionEntry {
  std::string id;
  std::string label;
  std::string model;
  std::string cwd;
  std::string transcriptPath;
  std::string client;
  std::uint64_t uiBridgeAt = 0;
  double active = 0;
  double claimed = 0;
  std::uint64_t lastSeenAt = 0;
  bool hookControlled = false;
  std::optional<bool> isCli;
  // The agent's own process as its hello names it ("pid"), 0 when none is named. While that
  // process runs, the session does not expire.
  std::uint64_t pid = 0;
};

// A saved chat: a JSON value, in practice an object.
using ChatEntry = Json;
// {"effort","flow","model","plain","task","text"}
using RunRequest = Json;
// {"kind","at",...}
using TranscriptItem = Json;

struct Registry {
  std::string convoChat;
  std::uint64_t convoSize = 0;
  // The last transcript read for the conversation view, so that the next snapshot checks only
  // the lines it has not seen.
  TranscriptReadCache transcriptCache;
  std::vector<platform::Socket> eventSubscribers;
  std::optional<Json> stateDocument;
  std::unordered_map<std::string, SessionEntry> sessions;
  std::unordered_map<std::string, ChatEntry> savedChats;
  std::unordered_map<std::string, std::deque<RunRequest>> runQueues;
  std::unordered_map<std::string, std::deque<TranscriptItem>> chatLogs;
  std::uint64_t revision = 0;
};

// Removes sessions whose last hello is more than 30000 ms before `now` (unless the process their
// hello named still runs) and returns the sessions
// list of the snapshot, ordered by "active" descending, then by id.
Json buildSessionsList(Registry& registry, std::uint64_t now);

// The state snapshot: the controller's document completed with "sessions", "savedChats" and the
// open conversation. Adopts chats into savedChats and expires sessions; the caller holds
// registryLock.
Json buildSnapshot(Registry& registry, std::uint64_t now);
Json buildSnapshot(Registry& registry);

// Appends to a chat's log, keeping its last 200 items, and broadcasts when a state document is
// present; the caller holds registryLock.
void appendChatLog(Registry& registry, const std::string& chatId, TranscriptItem item);

}  // namespace corvane
