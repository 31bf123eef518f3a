#include "registry/registry.h"

#include <algorithm>
#include <cmath>

#include "agents/claude_sessions.h"
#include "agents/convo.h"
#include "platform/platform.h"
#include "core/event_stream.h"
#include "core/server_state.h"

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

// Claim value of a stored chat entry: its "claimed" when that is a number, else 0.
double storedClaim(const Json& value) {
  return numberValue(member(value, "claimed")).value_or(0);
}

}  // namespace

Json buildSessionsList(Registry& registry, std::uint64_t now) {
  std::erase_if(registry.sessions, [now](const auto& item) {
    std::uint64_t seen = item.second.lastSeenAt;
    bool stale = (now > seen ? now - seen : 0) > sessionExpiryMs;
    return stale && !platform::processRunning(item.second.pid);
  });
  std::vector<const SessionEntry*> ordered;
  ordered.reserve(registry.sessions.size());
  for (const auto& [id, entry] : registry.sessions) ordered.push_back(&entry);
  std::sort(ordered.begin(), ordered.end(), [](const SessionEntry* a, const SessionEntry* b) {
    if (a->active > b->active) return true;
    if (a->active < b->active) return false;
    return a->id < b->id;  // equal or not comparable (NaN)
  });
  Json list = Json::array();
  for (const SessionEntry* entry : ordered) list.push_back(sessionObject(*entry, now));
  return list;
}

Json buildSnapshot(Registry& registry, std::uint64_t now) {
  if (!registry.stateDocument) return nullptr;
  if (!registry.stateDocument->is_object()) return *registry.stateDocument;
  Json snapshot = *registry.stateDocument;
  snapshot["sessions"] = buildSessionsList(registry, now);

  Json merged = Json::object();
  auto adopt = [&](const std::string& id, const Json* stored, double claim) {
    auto found = registry.savedChats.find(id);
    if (found == registry.savedChats.end()) {
      found = registry.savedChats.emplace(id, completeChatEntry(id, stored, claim)).first;
    }
    merged[id] = found->second;
  };
  if (const Json* saved = member(snapshot, "savedChats"); saved && saved->is_object()) {
    for (const auto& [id, value] : saved->items()) adopt(id, &value, storedClaim(value));
  }
  if (const Json* chats = member(snapshot, "chats"); chats && chats->is_object()) {
    for (const auto& [id, claim] : chats->items()) {
      if (!claim.is_number() || !(claim.get<double>() > 0)) continue;
      adopt(id, nullptr, claim.get<double>());
    }
  }
  for (const auto& [id, entry] : registry.savedChats) {
    if (!merged.contains(id)) merged[id] = entry;
  }
  snapshot["savedChats"] = std::move(merged);

  fillConvo(snapshot, registry, now);
  return snapshot;
}

Json buildSnapshot(Registry& registry) {
  return buildSnapshot(registry, nowMillis());
}

void appendChatLog(Registry& registry, const std::string& chatId, TranscriptItem item) {
  auto& log = registry.chatLogs[chatId];
  log.push_back(std::move(item));
  while (log.size() > maxChatLogItems) log.pop_front();
  if (registry.stateDocument) broadcastState(registry);
}

}  // namespace corvane
