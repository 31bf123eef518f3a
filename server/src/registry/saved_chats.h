// saved-chats.json in the server directory: the one part of the registry that outlives the
// process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "registry/registry.h"

namespace corvane {

// The table from the file; a missing, unreadable or foreign file gives an empty table. Temporary
// files that an interrupted save left beside it are removed.
SavedChatTable loadSavedChats(const std::filesystem::path& serverDir);

// The whole table as the file holds it: one compact object, keys in ascending byte order.
std::string savedChatsText(const SavedChatTable& table);

// Rewrites the file from the table. The text goes to a temporary file beside it, flushed to the
// disk, that is renamed over the old one, so a crash or a full disk never leaves a truncated
// file. The failure's text, or nothing.
std::optional<std::string> saveSavedChats(const std::filesystem::path& serverDir,
                                          const SavedChatTable& table);

}  // namespace corvane
