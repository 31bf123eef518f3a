#include "service/publisher.h"

#include <filesystem>
#include <optional>
#include <thread>

#include "service/snapshot.h"
#include "service/snapshot_parts.h"

namespace corvane {

namespace {
constexpr auto watcherPeriod = std::chrono::seconds(3);
}

std::uint64_t noteChange(ServerState& state) {
  ++state.registry.changes;
  state.registryChanged.notify_all();
  return state.registry.changes;
}

void awaitPublisher(ServerState& state, std::uint64_t sequence) {
  if (sequence == 0 || state.broadcaster.audience() == 0) return;
  Lock hold(state.registryLock);
  // The result of the wait is ignored: after the time limit the caller goes on as if the change
  // had been taken.
  state.changeTaken.wait_for(hold, subscriberSendLimit, [&]() REQUIRES(state.registryLock) {
    return state.registry.changesTaken >= sequence || state.registry.publisherWaitsForRoom;
  });
}

Frame stateFrame(std::string_view snapshot) {
  std::string frame;
  // The 8 extra bytes are the 6 of "data: " and the 2 newlines. A blank line ends an event, so the
  // snapshot itself must hold no raw line break.
  frame.reserve(snapshot.size() + 8);
  frame += "data: ";
  frame += snapshot;
  frame += "\n\n";
  return std::make_shared<const std::string>(std::move(frame));
}

void sendKeepAlive(ServerState& state) {
  static const Frame keepAlive = std::make_shared<const std::string>(keepAliveFrame);
  state.broadcaster.publishUnsequenced(keepAlive);
}

std::string currentSnapshot(ServerState& state) {
  SnapshotSource source;
  {
    Lock hold(state.registryLock);
    source = takeSnapshotSource(state.registry, nowMillis());
  }
  return renderSnapshot(source, state.transcripts);
}

Reply snapshotReply(ServerState& state) {
  std::string body = "{\"ok\":true,\"state\":";
  body += currentSnapshot(state);
  body += '}';
  return Reply{200, std::string(applicationJson), std::move(body), {}};
}

namespace {

Frame namedFrame(std::string_view name, std::string_view data) {
  std::string frame;
  frame.reserve(name.size() + data.size() + 16);
  frame += "event: ";
  frame += name;
  frame += "\ndata: ";
  frame += data;
  frame += "\n\n";
  return std::make_shared<const std::string>(std::move(frame));
}

}  // namespace

Frame snapshotFrame(std::uint64_t change, std::string_view snapshot) {
  std::string data = "{\"seq\":" + std::to_string(change) + ",\"state\":";
  data += snapshot;
  data += '}';
  return namedFrame("snapshot", data);
}

Frame changeFrame(std::uint64_t change, const SnapshotChange& what) {
  return namedFrame("change", changeText(change, what));
}

void publishChanges(ServerState& state) {
  std::uint64_t published = 0;
  // The snapshot as of the last frame, kept while anyone listens, so that a frame renders only
  // what changed; and the number of the last change event.
  SnapshotParts parts;
  std::uint64_t changeSequence = 0;
  for (;;) {
    SnapshotSource source;
    SavedChatEdits edits;
    std::uint64_t sequence = 0;
    bool changed = false;
    {
      Lock hold(state.registryLock);
      state.registryChanged.wait(hold, [&]() REQUIRES(state.registryLock) {
        return state.registry.changes != published || state.registry.snapshotWanted;
      });
      changed = state.registry.changes != published;
    }
    // While every subscriber's queue is full, the next frame waits until one of them has room;
    // the changes made meanwhile go into that one, and their handlers do not wait for it.
    if (changed && !state.broadcaster.hasReadySubscriber()) {
      {
        Lock hold(state.registryLock);
        state.registry.publisherWaitsForRoom = true;
        state.changeTaken.notify_all();
      }
      state.broadcaster.waitForReadySubscriber(subscriberSendLimit);
    }
    {
      Lock hold(state.registryLock);
      Registry& registry = state.registry;
      registry.publisherWaitsForRoom = false;
      registry.snapshotWanted = false;
      changed = registry.changes != published;
      sequence = published = registry.changes;
      registry.changesTaken = sequence;
      state.changeTaken.notify_all();
      edits = takeSavedChatEdits(registry);
      if (!registry.stateDocument || state.broadcaster.audience() == 0) {
        parts.reset();
        continue;
      }
      source = takeSnapshotSource(registry, nowMillis());
    }
    try {
      SnapshotChange change = parts.update(source, edits, state.transcripts);
      if (change.whole) {
        ++changeSequence;
        state.broadcaster.resyncChanges();
      } else if (!change.empty()) {
        ++changeSequence;
        state.broadcaster.publishChange(changeSequence, changeFrame(changeSequence, change));
      }
      if (changed && state.broadcaster.hasStateSubscriber()) {
        state.broadcaster.publish(sequence, stateFrame(parts.text()));
      }
      if (state.broadcaster.snapshotWanted()) {
        state.broadcaster.publishSnapshot(changeSequence,
                                          snapshotFrame(changeSequence, parts.text()));
      }
    } catch (const std::exception&) {
      // Nothing is sent for this change (no memory for a frame); the parts are rendered afresh
      // and every subscriber of changes gets a snapshot with the next one.
      parts.reset();
    }
  }
}

void watchTranscripts(ServerState& state) {
  // What this watcher saw last, not what the last snapshot read: a snapshot that only one client
  // asked for (GET /api/state, an operation's answer, a new stream's first frame) reads the grown
  // file too, and comparing with it would keep the change from every subscriber.
  std::string seenChat;
  std::optional<std::uintmax_t> seenSize;
  for (;;) {
    std::this_thread::sleep_for(watcherPeriod);
    std::string chat;
    TranscriptPaths transcripts;
    {
      Lock hold(state.registryLock);
      Registry& registry = state.registry;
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
    // A chat just opened is read once more, in case it grew after the snapshot that opened it.
    bool changed = chat != seenChat || size != seenSize;
    seenChat = chat;
    seenSize = size;
    if (changed) {
      Lock hold(state.registryLock);
      noteChange(state);
    }
  }
}

}  // namespace corvane
