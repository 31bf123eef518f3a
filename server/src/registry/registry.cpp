/*
 * Holds the operations on the registry's sessions, saved chats, queued runs and chat logs, and
 * writes sessions as JSON text by hand. Session entries and the saved-chats table are shared with
 * readers, so they are replaced rather than changed in place. A session's text is encoded once by
 * withListing, and appendSessionText adds the members that come after it. Nothing here takes a
 * lock, so callers must hold the registry's lock while they work on it.
 */
#include "registry/registry.h"

#include <algorithm>
#include <cmath>

#include "util/text.h"

namespace corvane {

namespace {

// Saved-chat edits noted for the publisher before it takes them; beyond, it compares every entry.
constexpr std::size_t maxNotedSavedChatEdits = 4096;

// One session as the snapshot lists it, its keys in ascending byte order, up to "uiBridge".
void appendListing(std::string& text, const SessionEntry& entry) {
  text += "{\"active\":";
  appendJsonFloat(text, entry.active);
  // The ask is already JSON text and goes in as it stands; quoting it would turn the object into a
  // string.
  if (!entry.ask.empty()) text += ",\"ask\":" + entry.ask;
  text += ",\"claimed\":";
  appendJsonFloat(text, entry.claimed);
  text += ",\"client\":";
  appendJsonString(text, entry.client);
  // Only a session whose hooks do not report says so: the others are listed as they always were.
  if (!entry.connected) text += ",\"connected\":false";
  text += ",\"cwd\":";
  appendJsonString(text, entry.cwd);
  text += entry.hookControlled ? ",\"hookControlled\":true" : ",\"hookControlled\":false";
  text += ",\"id\":";
  appendJsonString(text, entry.id);
  text += entry.isCli.value_or(false) ? ",\"isCli\":true" : ",\"isCli\":false";
  text += ",\"label\":";
  appendJsonString(text, entry.label);
  text += ",\"model\":";
  appendJsonString(text, entry.model);
  if (entry.pid != 0) {
    text += ",\"pid\":";
    text += std::to_string(entry.pid);
  }
  if (!entry.state.empty()) {
    text += ",\"state\":";
    appendJsonString(text, entry.state);
  }
}

}  // namespace

void appendSessionText(std::string& text, const SessionEntry& entry, std::uint64_t now) {
  // A time later than `now` counts as age 0, since the unsigned subtraction would otherwise wrap
  // to a huge age. A bridge seen at 10000 is fresh up to 18000 and no longer at 18001; a time of 0
  // is never fresh.
  std::uint64_t age = now > entry.uiBridgeAt ? now - entry.uiBridgeAt : 0;
  bool uiBridge = entry.uiBridgeAt != 0 && age <= uiBridgeFreshMs;
  // Both branches give the same text, as withListing uses appendListing too. The braces balance
  // only with the closing one added below.
  if (entry.listing.empty()) {
    appendListing(text, entry);
  } else {
    text += entry.listing;
  }
  text += uiBridge ? ",\"uiBridge\":true" : ",\"uiBridge\":false";
  if (!entry.waitingFor.empty()) {
    text += ",\"waitingFor\":";
    appendJsonString(text, entry.waitingFor);
  }
  text += '}';
}

SessionEntry withListing(SessionEntry entry) {
  std::string listing;
  appendListing(listing, entry);
  entry.listing = std::move(listing);
  return entry;
}

SavedChatTable& editSavedChats(Registry& registry, std::span<const std::string> chats) {
  // The noted ids are useful only while complete, so one edit without names, or one too many,
  // discards them all and sets the flag. With 4090 noted, an edit of 7 more would make 4097 and
  // does so.
  if (chats.empty() || registry.savedChatsEdited.size() + chats.size() > maxNotedSavedChatEdits) {
    registry.savedChatsEdited.clear();
    registry.savedChatsEditsLost = true;
  } else {
    registry.savedChatsEdited.insert(registry.savedChatsEdited.end(), chats.begin(), chats.end());
  }
  // The whole table is copied on each call, so related edits belong in one call. The returned
  // reference is to the table now shared: finish changing it before the lock is released, and do
  // not keep it past the next edit.
  auto copy = std::make_shared<SavedChatTable>(*registry.savedChats);
  SavedChatTable& table = *copy;
  registry.savedChats = std::move(copy);
  return table;
}

const SavedChat* findSavedChat(const Registry& registry, const std::string& chatId) {
  auto found = registry.savedChats->find(chatId);
  return found == registry.savedChats->end() ? nullptr : &found->second;
}

std::size_t expireSessions(Registry& registry, std::uint64_t now) {
  return std::erase_if(registry.sessions, [now](const auto& item) {
    std::uint64_t seen = item.second->lastSeenAt;
    // The age is clamped at 0 for a hello later than `now`. An age of exactly sessionExpiryMs is
    // not yet stale.
    bool stale = (now > seen ? now - seen : 0) > sessionExpiryMs;
    return stale && item.second->pid == 0;
  });
}

std::vector<NamedProcess> namedProcesses(const Registry& registry) {
  std::vector<NamedProcess> named;
  for (const auto& [id, entry] : registry.sessions) {
    if (entry->pid != 0) named.push_back({id, entry->pid});
  }
  return named;
}

std::size_t dropEndedProcesses(Registry& registry, const std::vector<NamedProcess>& ended) {
  std::size_t dropped = 0;
  for (const NamedProcess& process : ended) {
    auto found = registry.sessions.find(process.id);
    if (found == registry.sessions.end() || found->second->pid != process.pid) continue;
    registry.sessions.erase(found);
    ++dropped;
  }
  return dropped;
}

bool isEndedStatus(std::string_view status) {
  // Runs of spaces and underscores count as one hyphen.
  std::string word;
  for (char c : asciiLower(trimWhitespace(status))) {
    bool separator = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '_';
    if (!separator) {
      word += c;
    } else if (word.empty() || word.back() != '-') {
      // "Session__End" becomes "session-end" and matches. A hyphen in the input is copied
      // unchanged, so "session - end" becomes "session--end" and does not.
      word += '-';
    }
  }
  return word == "ended" || word == "end" || word == "exited" || word == "closed" ||
         word == "session-end";
}

bool endSession(Registry& registry, const std::string& id) {
  // Asks are kept in a map of their own, so erasing the session alone would leave its ask pending.
  // Closing it also remembers its id.
  closeAsk(registry, id);
  return registry.sessions.erase(id) > 0;
}

std::string sessionsListText(std::vector<const SessionEntry*> sessions, std::uint64_t now) {
  std::sort(sessions.begin(), sessions.end(), [](const SessionEntry* a, const SessionEntry* b) {
    if (a->active > b->active) return true;
    if (a->active < b->active) return false;
    return a->id < b->id;  // equal or not comparable (NaN)
  });
  std::string text = "[";
  text.reserve(sessions.size() * 256);
  for (const SessionEntry* entry : sessions) {
    if (text.size() > 1) text += ',';
    appendSessionText(text, *entry, now);
  }
  text += ']';
  return text;
}

bool hasConnectedSession(const Registry& registry, const std::string& id) {
  auto found = registry.sessions.find(id);
  return found != registry.sessions.end() && found->second->connected;
}

std::size_t queuedRunBytes(const RunRequest& run) {
  std::size_t bytes = 0;
  for (const char* key : {"task", "text"}) {
    if (const Json* value = member(run, key); value && value->is_string()) {
      bytes += value->get_ref<const std::string&>().size();
    }
  }
  // A flow is structured, so its encoded size counts; the task and the text count their plain
  // bytes, without JSON escapes.
  if (const Json* flow = member(run, "flow"); flow && !flow->is_null()) {
    bytes += dumpJson(*flow).size();
  }
  return bytes;
}

std::optional<std::string> queueRun(Registry& registry, const std::string& session,
                                    RunRequest run) {
  auto existing = registry.runQueues.find(session);
  if (!hasConnectedSession(registry, session)) {
    std::size_t bytes = queuedRunBytes(run);
    if (existing != registry.runQueues.end()) {
      // The runs the count rule is about to drop do not count.
      const std::deque<RunRequest>& queued = existing->second;
      // The new run takes one of the 5 places, so at most the newest 4 stay beside it. With 5
      // queued, the oldest is left out of the sum.
      std::size_t kept = std::min(queued.size(), maxRunsPerSession - 1);
      for (auto older = queued.end() - static_cast<std::ptrdiff_t>(kept); older != queued.end();
           ++older) {
        bytes += queuedRunBytes(*older);
      }
    }
    if (bytes > maxQueuedBytesPerSession) {
      return "The session is not live and its queued runs would hold " + std::to_string(bytes) +
             " bytes, more than " + std::to_string(maxQueuedBytesPerSession) +
             "; the run was not queued.";
    }
    // Only a session without a queue adds to the number of waiting queues; one that has a queue
    // faces the byte limit alone.
    if (existing == registry.runQueues.end()) {
      std::size_t waiting = 0;
      for (const auto& [id, queue] : registry.runQueues) {
        // Adds 1 for each queue whose session is not connected; queues of connected sessions do
        // not use up the allowance.
        waiting += !hasConnectedSession(registry, id);
      }
      if (waiting >= maxWaitingQueues) {
        return "The session is not live and " + std::to_string(waiting) +
               " other sessions that are not live already have queued runs; the run was not "
               "queued.";
      }
    }
  }
  // The queue is created only here, after both checks, so a refused run leaves no empty queue
  // behind to be counted as waiting.
  auto& queue = registry.runQueues[session];
  queue.push_back(std::move(run));
  while (queue.size() > maxRunsPerSession) queue.pop_front();
  return std::nullopt;
}

void appendChatLog(Registry& registry, const std::string& chatId, TranscriptItem item) {
  auto& log = registry.chatLogs[chatId];
  log.push_back(std::move(item));
  while (log.size() > maxChatLogItems) log.pop_front();
}

}  // namespace corvane
