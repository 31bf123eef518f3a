// The state snapshot, in two steps: what it is built from is taken out of the registry under
// registryLock (takeSnapshotSource), and the snapshot is rendered from that with the lock released
// (renderSnapshot), which is where transcripts are read. The controller's chats are adopted into
// the registry as a step of their own (chatsToAdopt, completeAdoptions, adoptChats), when a
// document is stored, so rendering changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agents/convo.h"
#include "registry/registry.h"

namespace corvane {

struct SnapshotSource {
  std::shared_ptr<const Json> document;  // none before the first document
  std::vector<std::shared_ptr<const SessionEntry>> sessions;
  std::shared_ptr<const SavedChatTable> savedChats;
  ConvoSource convo;
  std::uint64_t now = 0;
};

// Expires the sessions that are too old at `now`, then copies what the snapshot needs; the
// caller holds registryLock.
SnapshotSource takeSnapshotSource(Registry& registry, std::uint64_t now);

// The snapshot as compact JSON text: null before the first document; a document that is not an
// object unchanged; else the document with "sessions" replaced by the live agents, "savedChats"
// merged (the registry's entry wins over the document's) and the open conversation completed.
std::string renderSnapshot(const SnapshotSource& source, TranscriptView& transcripts);

// One chat of the document that the registry does not keep yet.
struct ChatToAdopt {
  std::string id;
  std::optional<SavedChat> stored;  // its entry in the document's "savedChats"
  double claim = 0;
};

// The document's chats missing from the table: those of its "savedChats" (with their own claim),
// then those of "chats" with a claim above 0.
std::vector<ChatToAdopt> chatsToAdopt(const Json& document, const SavedChatTable& table);
// Their completed entries; looks at the agents' files, so it runs without registryLock.
std::vector<std::pair<std::string, SavedChat>> completeAdoptions(
    const std::vector<ChatToAdopt>& chats);
// Keeps the entries of chats the registry still does not hold; the caller holds registryLock.
// Adopted entries are written to the file with the next save.
void adoptChats(Registry& registry, std::vector<std::pair<std::string, SavedChat>> entries);

}  // namespace corvane
