#include "endpoints/state_route.h"

#include "service/publisher.h"
#include "service/snapshot.h"

namespace corvane {

Reply handleStatePost(ServerState& state, const Json& body) {
  {
    Lock hold(state.lastStatePostLock);
    state.lastStatePost = state.clock.steadyNow();
  }
  if (const Json* document = member(body, "state")) {
    auto stored = std::make_shared<const Json>(*document);
    // The chats of the document that the registry does not keep yet are completed from the
    // agents' files before the document is stored, without the lock.
    std::vector<ChatToAdopt> chats;
    {
      Lock hold(state.registryLock);
      chats = chatsToAdopt(*stored, *state.registry.savedChats);
    }
    std::vector<std::pair<std::string, SavedChat>> adopted = completeAdoptions(chats);
    std::uint64_t change = 0;
    {
      Lock hold(state.registryLock);
      state.registry.stateDocument = std::move(stored);
      adoptChats(state.registry, std::move(adopted));
      ++state.registry.revision;
      change = noteChange(state);
      state.stateChanged.notify_all();
    }
    awaitPublisher(state, change);
  }
  return textReply(204);
}

Reply handleStateGet(ServerState& state, const HttpRequest&) {
  return snapshotReply(state);
}

}  // namespace corvane
