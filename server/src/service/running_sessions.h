// Sessions found through an agent's own record of its running sessions (agents/agent.h,
// runningSessions), merged with the sessions whose hooks said hello.
//
// Each look at the records is applied as a whole: a found session is listed under its id, with
// its state, what it waits for, its process, and its working folder, name and transcript where
// no hello told them; a session that said hello stays connected and keeps what its hellos said.
// A process whose record names another session id than at the last look (/clear) takes the new
// id at once and the old session leaves the list; a session known only from a record leaves it
// when its record is gone (the process ended).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "agents/claude_live_sessions.h"
#include "registry/registry.h"

namespace corvane {

struct FoundSession {
  CliSessionRecord record;
  std::string transcriptPath;  // empty when unknown
};

// Applies one look at the records; gives whether the listed sessions changed.
bool applyRunningSessions(Registry& registry, std::span<const FoundSession> found,
                          std::uint64_t now);

// The new entry of a session that said hello, `next`, keeps what the records told of it
// (`previous`): its state and what it waits for, its process, and, at the first hello, its name
// and working folder when the hello had none.
void keepRecordedFields(const SessionEntry* previous, SessionEntry& next);

}  // namespace corvane
