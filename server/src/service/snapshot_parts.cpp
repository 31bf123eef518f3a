#include "service/snapshot_parts.h"

#include <unordered_set>
#include <utility>

#include "agents/convo.h"

namespace corvane {

namespace {

using Entries = std::map<std::string, std::string>;
using EntryPatch = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The members the snapshot writes itself rather than taking them from the document.
bool renderedByServer(std::string_view key) {
  return key == "savedChats" || key == "sessions" || key == "convo";
}

const Json* objectMember(const Json* document, std::string_view key) {
  if (!document || !document->is_object()) return nullptr;
  const Json* value = member(*document, key);
  return value && value->is_object() ? value : nullptr;
}

Entries entriesOf(const Json& object) {
  Entries entries;
  for (const auto& [id, value] : object.items())
    entries.emplace_hint(entries.end(), id, dumpJson(value));
  return entries;
}

// The patch that turns `before` into `after`.
EntryPatch entriesChange(const Entries& before, const Entries& after) {
  EntryPatch patch;
  for (const auto& [id, text] : before) {
    if (!after.contains(id)) patch.emplace_back(id, std::nullopt);
  }
  for (const auto& [id, text] : after) {
    auto found = before.find(id);
    if (found == before.end() || found->second != text) patch.emplace_back(id, text);
  }
  return patch;
}

// Sets an entry's text (nothing: removes it) and notes it in the patch when it differs.
void putEntry(Entries& entries, const std::string& id, std::optional<std::string> text,
              EntryPatch& patch) {
  auto found = entries.find(id);
  if (!text) {
    if (found == entries.end()) return;
    entries.erase(found);
  } else if (found == entries.end()) {
    entries.emplace(id, *text);
  } else if (found->second != *text) {
    found->second = *text;
  } else {
    return;
  }
  patch.emplace_back(id, std::move(text));
}

void appendValue(std::string& out, const std::string& text) {
  out += text;
}

void appendValue(std::string& out, const std::optional<std::string>& text) {
  out += text ? std::string_view(*text) : std::string_view("null");
}

void appendValue(std::string& out, const EntryPatch& patch);

// {"key":value,...} of pairs whose values are texts, optional texts or such pairs again.
template <typename Pairs>
void appendObject(std::string& out, const Pairs& pairs) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    appendValue(out, value);
  }
  out += '}';
}

void appendValue(std::string& out, const EntryPatch& patch) {
  appendObject(out, patch);
}

}  // namespace

SavedChatEdits takeSavedChatEdits(Registry& registry) {
  SavedChatEdits edits;
  edits.chats.swap(registry.savedChatsEdited);
  edits.unknown = std::exchange(registry.savedChatsEditsLost, false);
  return edits;
}

std::string changeText(std::uint64_t seq, const SnapshotChange& change) {
  std::string text = "{\"seq\":";
  text += std::to_string(seq);
  if (!change.patch.empty()) {
    text += ",\"patch\":";
    appendObject(text, change.patch);
  }
  if (!change.set.empty()) {
    text += ",\"set\":";
    appendObject(text, change.set);
  }
  if (!change.unset.empty()) {
    text += ",\"unset\":[";
    bool first = true;
    for (const std::string& key : change.unset) {
      if (!first) text += ',';
      first = false;
      appendJsonString(text, key);
    }
    text += ']';
  }
  text += '}';
  return text;
}

void SnapshotParts::reset() {
  built_ = false;
  document_.reset();
  savedChats_.reset();
  parts_.clear();
  text_.clear();
}

const std::string& SnapshotParts::partText(Part& part) {
  if (part.text.empty() && part.entries) appendObject(part.text, *part.entries);
  return part.text;
}

const std::string& SnapshotParts::text() {
  if (text_.empty() && built_) {
    std::string text(1, '{');
    for (auto& [key, part] : parts_) {
      if (text.size() > 1) text += ',';
      appendJsonString(text, key);
      text += ':';
      text += partText(part);
    }
    text += '}';
    text_ = std::move(text);
  }
  return text_;
}

SnapshotChange SnapshotParts::update(const SnapshotSource& source, const SavedChatEdits& edits,
                                     TranscriptView& transcripts) {
  SnapshotChange change;
  const Json& document = *source.document;
  bool wasObject = built_ && document_ && document_->is_object();
  if (!document.is_object()) {
    std::string text = dumpJson(document);
    change.whole = !built_ || wasObject || text != text_;
    parts_.clear();
    text_ = std::move(text);
  } else {
    if (!wasObject) parts_.clear();
    updateDocumentMembers(document, change);
    updateSavedChats(source, wasObject ? edits : SavedChatEdits{{}, true}, change);
    updateSessions(source, change);
    updateConvo(source, transcripts, change);
    if (!wasObject) {
      change = SnapshotChange{};
      change.whole = true;
    }
    if (!change.empty()) text_.clear();
  }
  built_ = true;
  document_ = source.document;
  savedChats_ = source.savedChats;
  return change;
}

void SnapshotParts::updateDocumentMembers(const Json& document, SnapshotChange& change) {
  if (document_.get() == &document) return;
  const Json* previous = document_ && document_->is_object() ? document_.get() : nullptr;
  if (previous) {
    for (const auto& [key, value] : previous->items()) {
      if (renderedByServer(key) || document.contains(key)) continue;
      parts_.erase(key);
      change.unset.push_back(key);
    }
  }
  for (const auto& [key, value] : document.items()) {
    if (renderedByServer(key)) continue;
    const Json* before = previous ? member(*previous, key) : nullptr;
    if (before && *before == value) continue;
    auto found = parts_.find(key);
    if (found != parts_.end() && found->second.entries && before && before->is_object() &&
        value.is_object()) {
      // An object before and after: only its entries that differ are written.
      Entries& entries = *found->second.entries;
      EntryPatch patch;
      for (const auto& [id, entry] : before->items()) {
        if (!value.contains(id)) putEntry(entries, id, std::nullopt, patch);
      }
      for (const auto& [id, entry] : value.items()) {
        const Json* old = member(*before, id);
        if (!old || !(*old == entry)) putEntry(entries, id, dumpJson(entry), patch);
      }
      found->second.text.clear();
      if (!patch.empty()) change.patch[key] = std::move(patch);
      continue;
    }
    Part part;
    if (value.is_object()) {
      part.entries = entriesOf(value);
    } else {
      part.text = dumpJson(value);
    }
    const std::string& text = partText(part);
    if (found == parts_.end() || partText(found->second) != text)
      change.set.emplace_back(key, text);
    parts_[key] = std::move(part);
  }
}

void SnapshotParts::updateSavedChats(const SnapshotSource& source, const SavedChatEdits& edits,
                                     SnapshotChange& change) {
  Part& part = parts_["savedChats"];
  const SavedChatTable& table = *source.savedChats;
  const Json* listed = objectMember(source.document.get(), "savedChats");
  // The entry shown for a chat: the registry's, else the document's.
  auto shown = [&](const std::string& id) -> std::optional<std::string> {
    if (auto found = table.find(id); found != table.end())
      return dumpJson(savedChatJson(found->second));
    if (listed) {
      if (const Json* value = member(*listed, id)) return dumpJson(*value);
    }
    return std::nullopt;
  };
  EntryPatch patch;
  bool unnoted = source.savedChats != savedChats_ && edits.chats.empty();
  if (!part.entries || edits.unknown || unnoted) {
    Entries entries;
    for (const auto& [id, entry] : table) entries.emplace(id, dumpJson(savedChatJson(entry)));
    if (listed) {
      for (const auto& [id, value] : listed->items()) {
        if (!entries.contains(id)) entries.emplace(id, dumpJson(value));
      }
    }
    if (part.entries) patch = entriesChange(*part.entries, entries);
    part.entries = std::move(entries);
  } else {
    std::unordered_set<std::string> seen;
    auto consider = [&](const std::string& id) {
      if (seen.insert(id).second) putEntry(*part.entries, id, shown(id), patch);
    };
    for (const std::string& id : edits.chats) consider(id);
    const Json* before = objectMember(document_.get(), "savedChats");
    if (document_ != source.document && before != listed &&
        !(before && listed && *before == *listed)) {
      // The document's own entries changed: those that differ are looked at again.
      if (before) {
        for (const auto& [id, value] : before->items()) {
          const Json* now = listed ? member(*listed, id) : nullptr;
          if (!now || !(*now == value)) consider(id);
        }
      }
      if (listed) {
        for (const auto& [id, value] : listed->items()) {
          if (!before || !before->contains(id)) consider(id);
        }
      }
    }
  }
  if (!patch.empty()) {
    part.text.clear();
    change.patch["savedChats"] = std::move(patch);
  }
}

void SnapshotParts::updateSessions(const SnapshotSource& source, SnapshotChange& change) {
  Part& part = parts_["sessions"];
  Entries entries;
  std::vector<const SessionEntry*> live;
  live.reserve(source.sessions.size());
  for (const auto& entry : source.sessions) {
    live.push_back(entry.get());
    std::string text;
    appendSessionText(text, *entry, source.now);
    entries.emplace(entry->id, std::move(text));
  }
  EntryPatch patch = part.entries ? entriesChange(*part.entries, entries) : EntryPatch{};
  if (!part.entries || !patch.empty()) part.text = sessionsListText(std::move(live), source.now);
  part.entries = std::move(entries);
  if (!patch.empty()) change.patch["sessions"] = std::move(patch);
}

void SnapshotParts::updateConvo(const SnapshotSource& source, TranscriptView& transcripts,
                                SnapshotChange& change) {
  const Json* convo = member(*source.document, "convo");
  auto found = parts_.find("convo");
  if (!convo) {
    if (found == parts_.end()) return;
    parts_.erase(found);
    change.unset.emplace_back("convo");
    return;
  }
  std::string text;
  appendFilledConvo(text, completeConvo(*convo, source.convo, transcripts, source.now));
  if (found != parts_.end() && found->second.text == text) return;
  change.set.emplace_back("convo", text);
  parts_["convo"] = Part{std::nullopt, std::move(text)};
}

}  // namespace corvane
