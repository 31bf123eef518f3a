#include "registry/registry.h"

#include <algorithm>
#include <cmath>

#include "platform/platform.h"

namespace corvane {

namespace {

Json floatOrNull(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json sessionObject(const SessionEntry& entry, std::uint64_t now) {
  Json object = Json::object();
  object["id"] = entry.id;
  object["label"] = entry.label;
  object["model"] = entry.model;
  object["cwd"] = entry.cwd;
  object["active"] = floatOrNull(entry.active);
  object["claimed"] = floatOrNull(entry.claimed);
  object["hookControlled"] = entry.hookControlled;
  object["isCli"] = entry.isCli.value_or(false);
  object["client"] = entry.client;
  std::uint64_t age = now > entry.uiBridgeAt ? now - entry.uiBridgeAt : 0;
  object["uiBridge"] = entry.uiBridgeAt != 0 && age <= uiBridgeFreshMs;
  return object;
}

}  // namespace

SavedChatTable& editSavedChats(Registry& registry) {
  auto copy = std::make_shared<SavedChatTable>(*registry.savedChats);
  SavedChatTable& table = *copy;
  registry.savedChats = std::move(copy);
  return table;
}

const ChatEntry* findSavedChat(const Registry& registry, const std::string& chatId) {
  auto found = registry.savedChats->find(chatId);
  return found == registry.savedChats->end() ? nullptr : &found->second;
}

std::size_t expireSessions(Registry& registry, std::uint64_t now) {
  return std::erase_if(registry.sessions, [now](const auto& item) {
    std::uint64_t seen = item.second.lastSeenAt;
    bool stale = (now > seen ? now - seen : 0) > sessionExpiryMs;
    return stale && !platform::processRunning(item.second.pid);
  });
}

Json sessionsList(std::vector<const SessionEntry*> sessions, std::uint64_t now) {
  std::sort(sessions.begin(), sessions.end(), [](const SessionEntry* a, const SessionEntry* b) {
    if (a->active > b->active) return true;
    if (a->active < b->active) return false;
    return a->id < b->id;  // equal or not comparable (NaN)
  });
  Json list = Json::array();
  Json::array_t& items = list.get_ref<Json::array_t&>();
  items.reserve(sessions.size());
  for (const SessionEntry* entry : sessions) items.push_back(sessionObject(*entry, now));
  return list;
}

void appendChatLog(Registry& registry, const std::string& chatId, TranscriptItem item) {
  auto& log = registry.chatLogs[chatId];
  log.push_back(std::move(item));
  while (log.size() > maxChatLogItems) log.pop_front();
}

}  // namespace corvane
