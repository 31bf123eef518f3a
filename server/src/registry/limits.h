// The limits the server applies in more than one place: how much of a request's text it keeps (in
// Unicode characters; longer values are cut), how many items it keeps, and how long agents count
// as live. A limit that only one file applies is named in that file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane {

// Chat, session and delivery ids, and the desktop app's session ids.
inline constexpr std::size_t idChars = 200;
// What a hello tells about its agent; the page and operations name the same fields.
inline constexpr std::size_t labelChars = 160;
inline constexpr std::size_t modelChars = 80;
inline constexpr std::size_t cwdChars = 400;
inline constexpr std::size_t transcriptPathChars = 500;
inline constexpr std::size_t clientChars = 40;
// The name of the agent a message is addressed to.
inline constexpr std::size_t agentNameChars = 80;
// A message recorded in a chat's log, or handed to Antigravity.
inline constexpr std::size_t recordedTextChars = 12000;
// A message or task handed to an idle Claude Code chat.
inline constexpr std::size_t directMessageChars = 20000;

// Files attached to one message.
inline constexpr std::size_t attachedFilesAtMost = 20;
// Runs queued for one session; older ones are dropped first.
inline constexpr std::size_t maxRunsPerSession = 5;
// What runs queued for sessions that are not live may hold: the bytes of one session's queue
// (its runs' task, text and flow), and how many such sessions have a queue. Beyond either a new
// run is refused.
inline constexpr std::size_t maxQueuedBytesPerSession = 1024 * 1024;
inline constexpr std::size_t maxWaitingQueues = 32;
// Items of one chat's log; older ones are dropped first.
inline constexpr std::size_t maxChatLogItems = 200;

// A session without a hello for longer than this expires (unless its process runs), and its
// editor bridge counts as connected for this long after a hello that says so.
inline constexpr std::uint64_t sessionExpiryMs = 30000;
inline constexpr std::uint64_t uiBridgeFreshMs = 8000;

}  // namespace corvane
