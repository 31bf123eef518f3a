/*
 * Turns registry changes into frames for the broadcaster. A change raises a counter and wakes
 * publishChanges, which copies its source under registryLock, then renders and sends with the lock
 * released. watchTranscripts polls for expired sessions and a changed transcript and reports them
 * through the same counter. Neither loop returns, so each needs its own thread.
 */
#include "registry/publisher.h"

#include <filesystem>
#include <thread>

#include "registry/snapshot.h"

namespace corvane {

namespace {
constexpr auto watcherPeriod = std::chrono::seconds(3);
}

// Call with registryLock held, because publishChanges compares the counter under that lock.
void noteChange(ServerState& state) {
  ++state.registry.changes;
  state.registryChanged.notify_all();
}

Frame stateFrame(const Json& snapshot) {
  return std::make_shared<const std::string>("data: " + dumpJson(snapshot) + "\n\n");
}

Json currentSnapshot(ServerState& state) {
  SnapshotSource source;
  {
    Lock hold(state.registryLock);
    source = takeSnapshotSource(state.registry, nowMillis());
  }
  return renderSnapshot(source, state.transcripts);
}

void publishChanges(ServerState& state) {
  std::uint64_t published = 0;
  for (;;) {
    SnapshotSource source;
    std::uint64_t sequence = 0;
    {
      Lock hold(state.registryLock);
      // Comparing counters keeps changes made during rendering: with published at 4 and changes at
      // 7, one frame numbered 7 covers all three.
      state.registryChanged.wait(
          hold, [&]() REQUIRES(state.registryLock) { return state.registry.changes != published; });
      sequence = published = state.registry.changes;
      // The change already counts as published here, so the loop waits again instead of spinning.
      if (!state.registry.stateDocument || state.broadcaster.audience() == 0) continue;
      source = takeSnapshotSource(state.registry, nowMillis());
    }
    try {
      state.broadcaster.publish(sequence, stateFrame(renderSnapshot(source, state.transcripts)));
    } catch (const std::exception&) {
      // Nothing is sent for this change (no memory for the frame); the next change is shown.
    }
  }
}

void watchTranscripts(ServerState& state) {
  for (;;) {
    std::this_thread::sleep_for(watcherPeriod);
    std::string chat;
    TranscriptPaths transcripts;
    {
      Lock hold(state.registryLock);
      Registry& registry = state.registry;
      if (expireSessions(registry, nowMillis()) > 0) {
        if (registry.stateDocument) noteChange(state);
        continue;
      }
      if (!registry.stateDocument) continue;
      chat = openChatId(*registry.stateDocument);
      if (chat.empty()) continue;
      transcripts = transcriptPathsOf(registry, chat);
    }
    std::optional<std::filesystem::path> path = transcriptPathFor(transcripts, chat);
    if (!path) continue;
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(*path, error);
    if (error) size = 0;
    bool changed = false;
    {
      // This lock is released before registryLock is taken again, so the two are not nested here.
      Lock hold(state.transcripts.lock);
      changed = chat != state.transcripts.convoChat || size != state.transcripts.convoSize;
    }
    if (changed) {
      Lock hold(state.registryLock);
      noteChange(state);
    }
  }
}

}  // namespace corvane
