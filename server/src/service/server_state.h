// The one object every thread of the server shares, and the helpers of the start-up Part that
// every module uses: the clock and the standard output line writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "agents/resume_queue.h"
#include "agents/transcript_cache.h"
#include "http/broadcaster.h"
#include "platform/clock.h"
#include "registry/registry.h"
#include "service/chat_text_index.h"
#include "service/saved_chats_writer.h"
#include "util/json.h"
#include "util/lock.h"

namespace corvane {

// Created once with std::make_shared; worker threads keep it alive through shared_from_this().
struct ServerState : std::enable_shared_from_this<ServerState> {
  explicit ServerState(platform::Clock& time = platform::systemClock()) : clock(time) {}

  // What the rules about time read and wait on: the controller's silence, the keep-alive and the
  // deadlines of requests.
  platform::Clock& clock;
  std::string token;
  std::filesystem::path serverDir;
  Json host;
  double version = 0;
  std::uint16_t port = 0;

  Mutex registryLock;
  Registry registry GUARDED_BY(registryLock);
  // Notified after every stored state document; waiters re-check registry.revision.
  std::condition_variable_any stateChanged;
  // Notified after every change subscribers are to see; the publisher re-checks registry.changes.
  std::condition_variable_any registryChanged;
  // Notified when the publisher has taken changes, or starts waiting for a subscriber with room.
  std::condition_variable_any changeTaken;
  // Notified when an ask is decided, closed or delivered; its waiters re-check registry.asks.
  std::condition_variable_any askChanged;

  // The event-stream subscribers; never used with registryLock held but for audience().
  Broadcaster broadcaster;
  // The snapshots' transcript reads, behind their own lock.
  TranscriptView transcripts;
  // The one writer of saved-chats.json at a time; its lock is taken before registryLock.
  SavedChatsWriter savedChatsWriter;

  // The controller's heartbeat; never held together with registryLock.
  Mutex lastStatePostLock;
  std::chrono::steady_clock::time_point lastStatePost GUARDED_BY(lastStatePostLock);

  // What the page's filter finds in the chats' conversations; read and written under its own lock.
  ChatTextIndex chatTexts;

  // Headless resumes of idle Claude Code chats, in order; never used with registryLock held.
  ResumeQueue resumes;
};

// Milliseconds since the Unix epoch by the system clock; 0 before 1970.
std::uint64_t nowMillis();

// Writes one compact JSON line to standard output and flushes it; a failed write ends the
// process with status 0. Never called with registryLock held.
void emitLine(const Json& value);

}  // namespace corvane
