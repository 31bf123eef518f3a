/*
 * Loads the saved-chat table from one JSON file and writes it back whole, leaving each entry's
 * form to savedChatFromJson and savedChatJson.
 */
#include "registry/saved_chats.h"

#include "platform/files.h"

namespace corvane {

namespace {
constexpr const char* fileName = "saved-chats.json";
}

SavedChatTable loadSavedChats(const std::filesystem::path& serverDir) {
  removeLeftoverTemporaries(serverDir / fileName);
  SavedChatTable table;
  std::optional<std::string> text = readWholeFile(serverDir / fileName);
  if (!text) return table;
  std::optional<Json> document = parseJson(*text);
  if (!document || !document->is_object()) return table;
  // Every entry is taken, whatever its type, so the next save does not drop those that are not
  // objects.
  for (const auto& [id, entry] : document->items()) table.emplace(id, savedChatFromJson(entry));
  return table;
}

std::string savedChatsText(const SavedChatTable& table) {
  Json object = Json::object();
  // The table is unordered; the order of the text comes from the Json object it is copied into.
  for (const auto& [id, entry] : table) object[id] = savedChatJson(entry);
  return dumpJson(object);
}

std::optional<std::string> saveSavedChats(const std::filesystem::path& serverDir,
                                          const SavedChatTable& table) {
  return writeFileAtomically(serverDir / fileName, savedChatsText(table));
}

}  // namespace corvane
