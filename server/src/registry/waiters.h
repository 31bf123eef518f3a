// The idle waiters: at most one per session, each a held request of an interactive session's
// connector that waits at the session's prompt for the runs queued for it. A waiter holds a
// ticket; it has ended once the session's ticket is another one (a newer waiter, or none). The
// caller holds registryLock for every function here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace corvane {

// Held waiters at once, a quarter of the connection slots: the rest stay for hellos, reports,
// health checks and pages however many sessions sit idle.
inline constexpr std::size_t maxWaiters = 64;

struct Waiters {
  std::unordered_map<std::string, std::uint64_t> ticketOf;
  std::uint64_t lastTicket = 0;
};

// A new waiter for the session, ending the one it had; nothing when maxWaiters other sessions
// have one.
std::optional<std::uint64_t> startWaiter(Waiters& waiters, const std::string& session);
// Whether the waiter with this ticket is still the session's.
bool waiterHolds(const Waiters& waiters, const std::string& session, std::uint64_t ticket);
// Ends the session's waiter (if any); true when there was one.
bool endWaiter(Waiters& waiters, const std::string& session);
// Ends the waiter with this ticket if it is still the session's.
void endWaiterTicket(Waiters& waiters, const std::string& session, std::uint64_t ticket);

}  // namespace corvane
