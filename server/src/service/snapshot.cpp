#include "service/snapshot.h"

#include <unordered_set>

#include "agents/claude_sessions.h"

namespace corvane {

SnapshotSource takeSnapshotSource(Registry& registry, std::uint64_t now) {
  // Expiry comes first so that the copy below holds no session that is too old at now.
  expireSessions(registry, now);
  SnapshotSource source;
  source.now = now;
  source.document = registry.stateDocument;
  // savedChats stays null on this path; renderSnapshot returns for the same two cases before it
  // dereferences the pointer.
  if (!source.document || !source.document->is_object()) return source;
  source.sessions.reserve(registry.sessions.size());
  for (const auto& [id, entry] : registry.sessions) source.sessions.push_back(entry);
  source.savedChats = registry.savedChats;
  source.convo = takeConvoSource(registry, *source.document);
  return source;
}

namespace {

std::string mergedSavedChatsText(const SavedChatTable& table, const Json* documentSaved) {
  Json merged = Json::object();
  for (const auto& [id, entry] : table) merged[id] = savedChatJson(entry);
  // Entries the adoption step has not kept yet are shown as the document has them.
  if (documentSaved) {
    for (const auto& [id, value] : documentSaved->items()) {
      if (!merged.contains(id)) merged[id] = value;
    }
  }
  return dumpJson(merged);
}

}  // namespace

std::string renderSnapshot(const SnapshotSource& source, TranscriptView& transcripts) {
  if (!source.document) return "null";
  const Json& document = *source.document;
  if (!document.is_object()) return dumpJson(document);

  std::vector<const SessionEntry*> live;
  live.reserve(source.sessions.size());
  for (const auto& entry : source.sessions) live.push_back(entry.get());
  std::string sessions = sessionsListText(std::move(live), source.now);

  const Json* documentSaved = member(document, "savedChats");
  if (documentSaved && !documentSaved->is_object()) documentSaved = nullptr;
  std::string savedChats = mergedSavedChatsText(*source.savedChats, documentSaved);

  // The conversation is completed on a copy of the document's "convo" alone.
  const Json* documentConvo = member(document, "convo");
  std::optional<FilledConvo> convo;
  if (documentConvo) convo = completeConvo(*documentConvo, source.convo, transcripts, source.now);

  // The document's members in key order with "savedChats" and "sessions" in their places: the
  // document, which may be large, is neither copied nor changed.
  std::pair<std::string_view, std::string> replaced[] = {{"savedChats", std::move(savedChats)},
                                                         {"sessions", std::move(sessions)}};
  std::string text = "{";
  auto putKey = [&](std::string_view key) {
    if (text.size() > 1) text += ',';
    appendJsonString(text, key);
    text += ':';
  };
  auto put = [&](std::string_view key, std::string_view value) {
    putKey(key);
    text += value;
  };
  std::size_t next = 0;
  for (const auto& [key, value] : document.items()) {
    while (next < std::size(replaced) && replaced[next].first < key) {
      put(replaced[next].first, replaced[next].second);
      ++next;
    }
    if (next < std::size(replaced) && replaced[next].first == key) {
      put(replaced[next].first, replaced[next].second);
      ++next;
    } else {
      // Written in place: the document's members may be large.
      putKey(key);
      if (key == "convo") {
        appendFilledConvo(text, *convo);
      } else {
        appendJson(text, value);
      }
    }
  }
  for (; next < std::size(replaced); ++next) put(replaced[next].first, replaced[next].second);
  text += '}';
  return text;
}

std::vector<ChatToAdopt> chatsToAdopt(const Json& document, const SavedChatTable& table) {
  std::vector<ChatToAdopt> chats;
  std::unordered_set<std::string> listed;
  if (const Json* saved = member(document, "savedChats"); saved && saved->is_object()) {
    for (const auto& [id, value] : saved->items()) {
      // listed spans both loops, so a chat found here is not added again from "chats" with another
      // claim.
      if (table.contains(id) || !listed.insert(id).second) continue;
      SavedChat stored = savedChatFromJson(value);
      // The claim has to be read before stored is moved from in the next line.
      double claim = storedClaim(stored);
      chats.push_back({id, std::move(stored), claim});
    }
  }
  if (const Json* claims = member(document, "chats"); claims && claims->is_object()) {
    for (const auto& [id, claim] : claims->items()) {
      if (!claim.is_number() || !(claim.get<double>() > 0)) continue;
      if (table.contains(id) || !listed.insert(id).second) continue;
      chats.push_back({id, std::nullopt, claim.get<double>()});
    }
  }
  return chats;
}

std::vector<std::pair<std::string, SavedChat>> completeAdoptions(
    const std::vector<ChatToAdopt>& chats) {
  std::vector<std::pair<std::string, SavedChat>> entries;
  entries.reserve(chats.size());
  for (const ChatToAdopt& chat : chats) {
    const SavedChat* stored = chat.stored ? &*chat.stored : nullptr;
    entries.emplace_back(chat.id, completeChatEntry(chat.id, stored, chat.claim));
  }
  return entries;
}

void adoptChats(Registry& registry, std::vector<std::pair<std::string, SavedChat>> entries) {
  std::vector<std::string> chats;
  for (const auto& [id, entry] : entries) {
    if (!registry.savedChats->contains(id)) chats.push_back(id);
  }
  if (chats.empty()) return;
  SavedChatTable& table = editSavedChats(registry, chats);
  for (auto& [id, entry] : entries) table.emplace(id, std::move(entry));
}

}  // namespace corvane
