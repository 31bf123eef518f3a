// The server's memory of agents, saved chats, queued runs, chat logs and the controller's state
// document. Everything here is guarded by ServerState::registryLock; what a snapshot or a file
// needs is taken out under the lock (copies, or shared values that are never changed) and the slow
// work is done after it is released.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "registry/asks.h"
#include "registry/limits.h"
#include "registry/saved_chat.h"
#include "registry/waiters.h"
#include "util/json.h"

namespace corvane {

// One agent that said hello.
struct SessionEntry {
  std::string id;
  std::string label;
  std::string model;
  std::string cwd;
  std::string transcriptPath;
  std::string client;
  std::uint64_t uiBridgeAt = 0;
  double active = 0;
  double claimed = 0;
  std::uint64_t lastSeenAt = 0;
  bool hookControlled = false;
  std::optional<bool> isCli;
  // The agent's own process as its hello names it ("pid"), 0 when none is named. While that
  // process runs, the session does not expire.
  std::uint64_t pid = 0;
  // What the agent waits for the person to answer, as the snapshot lists it (registry/asks.h);
  // empty while nothing is asked.
  std::string ask;
  // Whether the session's hooks report to the server (it said hello); false for a session known
  // only from its agent's record of running sessions, listed with "connected": false. The record
  // also gives "pid" and "state" (listed when known) and "waitingFor" (listed when not empty).
  bool connected = true;
  // What the agent's record of running sessions says of it: "working", "needs-input" or "idle"
  // (empty when unknown), and what it waits for while it needs input.
  std::string state;
  std::string waitingFor;
  // The session as the snapshot lists it, up to its last member ("uiBridge", which changes with
  // time alone); written once by withListing before the entry is shared, so that a snapshot of
  // many sessions does not encode each of them again. Empty: encoded when listed.
  std::string listing;
};

// The entry with its listing written.
SessionEntry withListing(SessionEntry entry);

// {"effort","flow","model","plain","task","text"}
using RunRequest = Json;
// {"kind","at",...}
using TranscriptItem = Json;

using SavedChatTable = std::unordered_map<std::string, SavedChat>;

struct Registry {
  // Shared with snapshots and the saved-chats writer, so never changed in place: a change makes
  // a new table (editSavedChats).
  std::shared_ptr<const SavedChatTable> savedChats = std::make_shared<SavedChatTable>();
  // Counts the changes of savedChats that are to be written to the file.
  std::uint64_t savedChatsVersion = 0;
  // The controller's document, present once posted (null included); shared, never changed.
  std::shared_ptr<const Json> stateDocument;
  // Entries are shared with snapshots and never changed in place: a hello stores a new one.
  std::unordered_map<std::string, std::shared_ptr<const SessionEntry>> sessions;
  // The session id each running agent process (by pid) had at the last look at the agents'
  // records of running sessions.
  std::unordered_map<std::uint64_t, std::string> runningSessions;
  std::unordered_map<std::string, std::deque<RunRequest>> runQueues;
  std::unordered_map<std::string, std::deque<TranscriptItem>> chatLogs;
  // The idle sessions' held waiters (POST /api/wait).
  Waiters waiters;
  std::uint64_t revision = 0;
  // Counts the changes that subscribers are to see; state frames carry it as their sequence.
  std::uint64_t changes = 0;
  // The newest change the publisher has taken for a frame (or passed over with no audience).
  std::uint64_t changesTaken = 0;
  // The publisher waits because every subscriber's queue is full: changes are shown together.
  bool publisherWaitsForRoom = false;
  // A subscriber of changes waits for its snapshot: the publisher renders one.
  bool snapshotWanted = false;
  // The saved chats edited since the publisher last took them, so that it renders only those;
  // `savedChatsEditsLost` when an edit named none, or too many were noted meanwhile to keep them.
  std::vector<std::string> savedChatsEdited;
  bool savedChatsEditsLost = false;
  // The pending asks by session, the asks closed lately, and the count of asks made.
  std::unordered_map<std::string, PendingAsk> asks;
  ClosedAsks closedAsks;
  std::uint64_t asksMade = 0;
};

// The table to change in place: a copy of the shared one, which then replaces it. `chats` are the
// entries the caller adds, changes or removes; naming none makes the publisher compare them all.
SavedChatTable& editSavedChats(Registry& registry, std::span<const std::string> chats = {});
// The saved chat, or nothing.
const SavedChat* findSavedChat(const Registry& registry, const std::string& chatId);

// Removes the sessions whose last hello is more than sessionExpiryMs before `now` and whose hello
// named no process; gives how many. Sessions that named one leave when it ends
// (dropEndedProcesses), which asks the system and so is done off the request path.
std::size_t expireSessions(Registry& registry, std::uint64_t now);

// A live session and the process its hello named.
struct NamedProcess {
  std::string id;
  std::uint64_t pid = 0;
};
// The sessions whose hello named a process.
std::vector<NamedProcess> namedProcesses(const Registry& registry);
// Removes the sessions found to name an ended process, unless a hello has named another process
// since; gives how many.
std::size_t dropEndedProcesses(Registry& registry, const std::vector<NamedProcess>& ended);

// Whether a progress report's status says that the agent's session has ended ("ended", "end",
// "exited", "closed", "session-end"; case, spaces and underscores aside), as the controller reads
// it.
bool isEndedStatus(std::string_view status);
// Removes the session from the live list; true when it was there.
bool endSession(Registry& registry, const std::string& id);

// The sessions list of the snapshot as compact JSON text, ordered by "active" descending, then by
// id. Written directly rather than through JSON values: it is the largest part of a snapshot
// when many agents are live.
std::string sessionsListText(std::vector<const SessionEntry*> sessions, std::uint64_t now);

// Whether a session whose hooks report (not only its agent's record of running sessions) is live
// under the id: only such a session takes queued runs.
bool hasConnectedSession(const Registry& registry, const std::string& id);
// The bytes a queued run counts for: its task, its text and its flow as JSON.
std::size_t queuedRunBytes(const RunRequest& run);
// Queues a run for the session, dropping its oldest runs beyond maxRunsPerSession. For a session
// that is not live the run is refused, with a sentence that says why, when the session's queue
// would hold more than maxQueuedBytesPerSession or when it has no queue yet and maxWaitingQueues
// sessions that are not live have one.
std::optional<std::string> queueRun(Registry& registry, const std::string& session, RunRequest run);
// Appends one session as the sessions list writes it.
void appendSessionText(std::string& text, const SessionEntry& entry, std::uint64_t now);

// Appends to a chat's log, keeping its last maxChatLogItems items.
void appendChatLog(Registry& registry, const std::string& chatId, TranscriptItem item);

}  // namespace corvane
