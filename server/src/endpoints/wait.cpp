#include "endpoints/wait.h"

#include <vector>

#include "registry/limits.h"

namespace corvane {

namespace {

// Runs wait for the session to be idle: at a Stop the waiter the Stop starts often asks before
// the Stop's own hello, which takes the runs queued while the session worked and goes on with them
// in the same turn; the waiter is for what comes after.
bool hasRunsForIdleSession(const Registry& registry, const std::string& session) {
  auto queue = registry.runQueues.find(session);
  if (queue == registry.runQueues.end() || queue->second.empty()) return false;
  auto found = registry.sessions.find(session);
  return found != registry.sessions.end() && found->second->active <= 0;
}

Json waitAnswer(Json runs, std::string_view ended) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["runs"] = std::move(runs);
  if (!ended.empty()) answer["ended"] = ended;
  return answer;
}

}  // namespace

void endWaiterOfWorkingSessionLocked(ServerState& state, const std::string& session) {
  if (endWaiter(state.registry.waiters, session)) state.registryChanged.notify_all();
}

void endWaitersOfEarlierSessionsLocked(ServerState& state, const std::string& session,
                                       std::uint64_t pid) {
  if (pid == 0) return;
  Registry& registry = state.registry;
  std::vector<std::string> earlier;
  for (const auto& [waiting, ticket] : registry.waiters.ticketOf) {
    auto found = registry.sessions.find(waiting);
    if (waiting != session && found != registry.sessions.end() && found->second->pid == pid) {
      earlier.push_back(waiting);
    }
  }
  for (const std::string& waiting : earlier) endWaiter(registry.waiters, waiting);
  if (!earlier.empty()) state.registryChanged.notify_all();
}

Reply handleWait(ServerState& state, const Json& body) {
  std::string id = stringPrefix(member(body, "id"), idChars);
  if (id.empty()) return textReply(400, "no id");
  auto deadline = std::chrono::steady_clock::now() + waitBound;
  Json runs = Json::array();
  std::string_view ended;
  {
    Lock hold(state.registryLock);
    Registry& registry = state.registry;
    if (!registry.sessions.contains(id)) return jsonReply(waitAnswer(runs, "not live"));
    std::optional<std::uint64_t> ticket = startWaiter(registry.waiters, id);
    if (!ticket) return textReply(429, "too many waiting sessions");
    // The previous waiter of the session (if any) sees that it is over.
    state.registryChanged.notify_all();
    auto over = [&]() REQUIRES(state.registryLock) {
      return !waiterHolds(registry.waiters, id, *ticket) || !registry.sessions.contains(id) ||
             hasRunsForIdleSession(registry, id);
    };
    state.registryChanged.wait_until(hold, deadline, over);
    if (!waiterHolds(registry.waiters, id, *ticket)) {
      ended = "replaced";
    } else if (!registry.sessions.contains(id)) {
      ended = "session gone";
    } else if (hasRunsForIdleSession(registry, id)) {
      auto queue = registry.runQueues.find(id);
      for (RunRequest& run : queue->second) runs.push_back(std::move(run));
      registry.runQueues.erase(queue);
    } else {
      ended = "time bound";
    }
    endWaiterTicket(registry.waiters, id, *ticket);
  }
  return jsonReply(waitAnswer(std::move(runs), ended));
}

}  // namespace corvane
