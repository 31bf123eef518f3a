#include "registry/registry.h"

#include <algorithm>
#include <cmath>

#include "platform/platform.h"

namespace corvane {

namespace {

// One session as the snapshot lists it, its keys in ascending byte order, up to "uiBridge".
void appendListing(std::string& text, const SessionEntry& entry) {
  text += "{\"active\":";
  appendJsonFloat(text, entry.active);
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

void appendSession(std::string& text, const SessionEntry& entry, std::uint64_t now) {
  std::uint64_t age = now > entry.uiBridgeAt ? now - entry.uiBridgeAt : 0;
  bool uiBridge = entry.uiBridgeAt != 0 && age <= uiBridgeFreshMs;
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

}  // namespace

SessionEntry withListing(SessionEntry entry) {
  std::string listing;
  appendListing(listing, entry);
  entry.listing = std::move(listing);
  return entry;
}

SavedChatTable& editSavedChats(Registry& registry) {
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
    bool stale = (now > seen ? now - seen : 0) > sessionExpiryMs;
    return stale && !platform::processRunning(item.second->pid);
  });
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
    appendSession(text, *entry, now);
  }
  text += ']';
  return text;
}

bool hasConnectedSession(const Registry& registry, const std::string& id) {
  auto found = registry.sessions.find(id);
  return found != registry.sessions.end() && found->second->connected;
}

void appendChatLog(Registry& registry, const std::string& chatId, TranscriptItem item) {
  auto& log = registry.chatLogs[chatId];
  log.push_back(std::move(item));
  while (log.size() > maxChatLogItems) log.pop_front();
}

}  // namespace corvane
