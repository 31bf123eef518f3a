/*
 * Gives each session's current waiter a number and compares it later: a newer start overwrites the
 * number, so the older holder's check fails without it being told.
 */
#include "registry/waiters.h"

namespace corvane {

std::optional<std::uint64_t> startWaiter(Waiters& waiters, const std::string& session) {
  // A session that already has an entry only replaces it, so it gets through even when the table
  // is full.
  if (!waiters.ticketOf.contains(session) && waiters.ticketOf.size() >= maxWaiters) {
    return std::nullopt;
  }
  std::uint64_t ticket = ++waiters.lastTicket;
  waiters.ticketOf.insert_or_assign(session, ticket);
  return ticket;
}

bool waiterHolds(const Waiters& waiters, const std::string& session, std::uint64_t ticket) {
  auto found = waiters.ticketOf.find(session);
  return found != waiters.ticketOf.end() && found->second == ticket;
}

bool endWaiter(Waiters& waiters, const std::string& session) {
  return waiters.ticketOf.erase(session) > 0;
}

void endWaiterTicket(Waiters& waiters, const std::string& session, std::uint64_t ticket) {
  // A replaced waiter that finishes late must not erase its successor's ticket.
  if (waiterHolds(waiters, session, ticket)) waiters.ticketOf.erase(session);
}

}  // namespace corvane
