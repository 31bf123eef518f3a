// The snapshot kept between frames as its top-level parts, each with its text, and the change
// between one frame and the next. An update renders only what changed: the saved chats the
// registry names as edited, the live sessions (a handful), the open conversation, and the members
// of the controller's document that differ from the previous document's. The document arrives
// whole, so finding those members compares the two documents' values (no text is written for an
// equal member); a member whose value is an object before and after is compared entry by entry.
// The whole snapshot's text, assembled from the parts, is the one renderSnapshot gives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/transcript_cache.h"
#include "service/snapshot.h"

namespace corvane {

// The saved chats edited since the last update, as the registry noted them.
struct SavedChatEdits {
  std::vector<std::string> chats;
  bool unknown = false;  // some edit was not noted by chat: every entry is compared
};

// Takes the edits noted in the registry since the last call; the caller holds registryLock.
SavedChatEdits takeSavedChatEdits(Registry& registry);

// One frame's change to the snapshot. Texts are compact JSON.
struct SnapshotChange {
  // The snapshot changed in a way the members below cannot express (it was or is not an object).
  bool whole = false;
  std::vector<std::pair<std::string, std::string>> set;  // key, value
  std::vector<std::string> unset;
  // key, then entry id and its value (nothing: removed)
  std::map<std::string, std::vector<std::pair<std::string, std::optional<std::string>>>> patch;

  bool empty() const { return !whole && set.empty() && unset.empty() && patch.empty(); }
};

// {"seq":N,"patch":...,"set":...,"unset":...}, each member left out when empty.
std::string changeText(std::uint64_t seq, const SnapshotChange& change);

class SnapshotParts {
 public:
  // Brings the parts to the snapshot of `source` (which has a document) and gives the change.
  // The first update after construction or reset() gives a whole change.
  SnapshotChange update(const SnapshotSource& source, const SavedChatEdits& edits,
                        TranscriptView& transcripts);
  void reset();
  // The whole snapshot's text; empty before the first update.
  const std::string& text();

 private:
  struct Part {
    // The entries' texts by id, for an object value (and the sessions, by id).
    std::optional<std::map<std::string, std::string>> entries;
    std::string text;  // the value's text; empty while it is to be assembled from the entries
  };
  void updateDocumentMembers(const Json& document, SnapshotChange& change);
  void updateSavedChats(const SnapshotSource& source, const SavedChatEdits& edits,
                        SnapshotChange& change);
  void updateSessions(const SnapshotSource& source, SnapshotChange& change);
  void updateConvo(const SnapshotSource& source, TranscriptView& transcripts,
                   SnapshotChange& change);
  const std::string& partText(Part& part);

  bool built_ = false;
  std::shared_ptr<const Json> document_;
  std::shared_ptr<const SavedChatTable> savedChats_;
  std::map<std::string, Part> parts_;  // an object snapshot's members, in key order
  std::string text_;                   // the whole text; empty while it is to be assembled
};

}  // namespace corvane
