#include "service/running_sessions.h"

#include <memory>
#include <unordered_map>

#include "agents/claude_sessions.h"

namespace corvane {

namespace {

// The entry `previous` (or a new one) with what the record tells.
SessionEntry recordedEntry(const SessionEntry* previous, const FoundSession& found,
                           std::uint64_t now) {
  const CliSessionRecord& record = found.record;
  SessionEntry entry;
  if (previous) {
    entry = *previous;
  } else {
    entry.id = record.sessionId;
    entry.connected = false;
    entry.client = record.entrypoint;
    if (!record.entrypoint.empty()) entry.isCli = isTerminalEntrypoint(record.entrypoint);
  }
  entry.state = std::string(liveStateOfStatus(record.status));
  entry.waitingFor = entry.state == "needs-input" ? record.waitingFor : "";
  if (entry.pid == 0) entry.pid = record.pid;
  if (entry.label.empty()) entry.label = record.name;
  if (entry.cwd.empty()) entry.cwd = record.cwd;
  if (entry.transcriptPath.empty()) entry.transcriptPath = found.transcriptPath;
  // A session known only from its record is as fresh as the record (it then stays while its
  // process runs).
  if (!entry.connected) entry.lastSeenAt = now;
  entry.listing.clear();
  return entry;
}

bool sameListing(const SessionEntry& a, const SessionEntry& b) {
  return a.state == b.state && a.waitingFor == b.waitingFor && a.pid == b.pid &&
         a.label == b.label && a.cwd == b.cwd && a.transcriptPath == b.transcriptPath &&
         a.connected == b.connected;
}

}  // namespace

bool applyRunningSessions(Registry& registry, std::span<const FoundSession> found,
                          std::uint64_t now) {
  bool changed = false;
  std::unordered_map<std::uint64_t, std::string> seen;
  for (const FoundSession& session : found) {
    const CliSessionRecord& record = session.record;
    seen.insert_or_assign(record.pid, record.sessionId);
    auto before = registry.runningSessions.find(record.pid);
    if (before != registry.runningSessions.end() && before->second != record.sessionId) {
      // The process went on with another session (/clear): the old one has ended.
      changed = registry.sessions.erase(before->second) > 0 || changed;
    }
    auto existing = registry.sessions.find(record.sessionId);
    const SessionEntry* previous =
        existing == registry.sessions.end() ? nullptr : existing->second.get();
    SessionEntry next = recordedEntry(previous, session, now);
    if (previous && sameListing(*previous, next)) continue;
    registry.sessions.insert_or_assign(record.sessionId,
                                       std::make_shared<const SessionEntry>(withListing(next)));
    changed = true;
  }
  for (const auto& [pid, id] : registry.runningSessions) {
    if (auto still = seen.find(pid); still != seen.end() && still->second == id) continue;
    auto entry = registry.sessions.find(id);
    if (entry == registry.sessions.end()) continue;
    if (!entry->second->connected) {
      registry.sessions.erase(entry);
      changed = true;
    } else if (!entry->second->state.empty() && !seen.contains(pid)) {
      // Its record is gone: what it told is no longer true.
      SessionEntry next = *entry->second;
      next.state.clear();
      next.waitingFor.clear();
      entry->second = std::make_shared<const SessionEntry>(withListing(std::move(next)));
      changed = true;
    }
  }
  registry.runningSessions = std::move(seen);
  return changed;
}

void keepRecordedFields(const SessionEntry* previous, SessionEntry& next) {
  if (!previous) return;
  next.state = previous->state;
  next.waitingFor = previous->waitingFor;
  if (next.pid == 0) next.pid = previous->pid;
  if (previous->connected) return;
  if (next.label.empty()) next.label = previous->label;
  if (next.cwd.empty()) next.cwd = previous->cwd;
}

}  // namespace corvane
