// `corvane_hook --wait`: the idle waiter Claude Code starts in the background at each Stop of an
// interactive session (an "asyncRewake" hook). It waits on the server (POST /api/wait, a held
// request) for the runs queued for the session; when some come it hands them over by printing
// them on standard error and exiting with status 2, which wakes the session; when the server ends
// the wait it exits 0 and shows nothing. Headless runs (`-p`) wait for their hooks, so there it
// returns at once, and their Stop hand-over stays.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace corvane::hook {

// Exit status that makes Claude Code wake the session with the hook's standard error.
inline constexpr int wakeStatus = 2;

// Whether a waiter is wanted for a session of this CLAUDE_CODE_ENTRYPOINT: interactive ones only.
bool waitsForEntrypoint(std::string_view entrypoint);

// The body of POST /api/wait for a Stop payload; nothing without a session id.
std::optional<Json> waitRequest(const Json& payload);

// What the waiter does with the server's answer: the message to wake the session with and the
// progress reports to send first; nothing when the wait ended with nothing to say.
struct Wake {
  std::string message;
  std::vector<Json> reports;
};
std::optional<Wake> wakeFromAnswer(const std::string& session, const Json& answer);

}  // namespace corvane::hook
