#include "registry/saved_chats_writer.h"

#include "core/server_state.h"
#include "registry/saved_chats.h"

namespace corvane {

void writeSavedChats(ServerState& state) {
  Lock writing(state.savedChatsWriter.lock);
  std::shared_ptr<const SavedChatTable> table;
  std::uint64_t version = 0;
  {
    Lock hold(state.registryLock);
    table = state.registry.savedChats;
    version = state.registry.savedChatsVersion;
  }
  // A writer before this one has written this change, or a later table.
  if (version == state.savedChatsWriter.written) return;
  saveSavedChats(state.serverDir, *table);
  state.savedChatsWriter.written = version;
}

}  // namespace corvane
