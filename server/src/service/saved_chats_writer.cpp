#include "service/saved_chats_writer.h"

#include <cstdio>

#include "registry/saved_chats.h"
#include "service/server_state.h"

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
  if (std::optional<std::string> failure = saveSavedChats(state.serverDir, *table)) {
    // Left unwritten, so that the next call tries again.
    if (!state.savedChatsWriter.failureReported) {
      state.savedChatsWriter.failureReported = true;
      std::fprintf(
          stderr,
          "corvane_server: saved-chats.json could not be written (%s); kept and tried again\n",
          failure->c_str());
      std::fflush(stderr);
    }
    return;
  }
  state.savedChatsWriter.written = version;
  state.savedChatsWriter.failureReported = false;
}

}  // namespace corvane
