/*
 * Pairs a hook's long-held request with the page's later answer through one entry per session in
 * registry.asks, guarded by registryLock. handleAsk opens the entry and gives the socket to a
 * detached thread, which sleeps on askChanged until the entry is decided, replaced or closed.
 * handleAnswer stores the decision there, wakes that thread and waits for it to note the delivery
 * in the same entry before closing it. Waiters share one condition variable, so each looks its
 * entry up again after waking and compares ids.
 */
#include "endpoints/answer.h"

#include <memory>

#include "registry/limits.h"
#include "service/publisher.h"
#include "util/threads.h"

namespace corvane {

namespace {

// How often a held ask checks that its hook is still there; an ask whose hook was ended (the
// terminal's "No") closes within this.
constexpr std::chrono::milliseconds hookCheckStep{200};
// How long an answer waits for the held request to take its decision.
constexpr std::chrono::seconds deliveryLimit{2};

// What the detached thread owns while it waits. The shared pointer keeps the server state alive
// for as long as the thread runs; the session is the key in registry.asks, and the id tells this
// ask from a newer one under that key.
struct HeldAsk {
  std::shared_ptr<ServerState> state;
  platform::Socket socket;
  std::string session;
  std::string id;
};

// Closes the ask with this id if it is still the session's, and tells the page and the waiters.
void closeHeldAsk(ServerState& state, const HeldAsk& held) REQUIRES(state.registryLock) {
  if (closeAsk(state.registry, held.session, held.id)) noteChange(state);
  state.askChanged.notify_all();
}

// Waits until the ask is decided (its decision) or closed (nothing).
std::optional<AskDecision> awaitDecision(HeldAsk& held) {
  ServerState& state = *held.state;
  auto bound = std::chrono::steady_clock::now() + askHoldLimit;
  while (true) {
    {
      Lock hold(state.registryLock);
      Registry& registry = state.registry;
      auto found = registry.asks.find(held.session);
      if (found == registry.asks.end() || found->second.id != held.id) return std::nullopt;
      // Looked at before the time bound, so a decision that comes just as the bound passes is
      // still handed over.
      if (found->second.decision) return found->second.decision;
      if (!registry.sessions.contains(held.session) || std::chrono::steady_clock::now() >= bound) {
        closeHeldAsk(state, held);
        return std::nullopt;
      }
      // Gives up the lock while it sleeps, so an answer or a report can get in; a wake-up and a
      // timeout both lead to the hook check below.
      state.askChanged.wait_for(hold, hookCheckStep);
    }
    if (platform::peerHasClosed(held.socket)) {
      Lock hold(state.registryLock);
      auto found = state.registry.asks.find(held.session);
      // A decision taken meanwhile is reported as not delivered.
      if (found != state.registry.asks.end() && found->second.id == held.id &&
          found->second.decision) {
        // The entry stays, because handleAnswer is waiting on it: it reads this value, answers 409
        // and closes the ask itself.
        found->second.delivery = AskDelivery::gone;
        state.askChanged.notify_all();
        return std::nullopt;
      }
      closeHeldAsk(state, held);
      return std::nullopt;
    }
  }
}

void holdAsk(HeldAsk& held) {
  std::optional<AskDecision> decision = awaitDecision(held);
  Reply reply = textReply(200, decisionText(decision));
  reply.contentType = std::string(applicationJson);
  if (!decision) {
    writeReply(held.socket, reply);
    return;
  }
  // Written without the lock, so a slow hook does not hold up the registry. The entry must then be
  // found afresh, as handleAnswer may have closed it or a newer ask taken its place.
  bool sent = !platform::peerHasClosed(held.socket) && writeReply(held.socket, reply);
  ServerState& state = *held.state;
  Lock hold(state.registryLock);
  auto found = state.registry.asks.find(held.session);
  if (found != state.registry.asks.end() && found->second.id == held.id) {
    found->second.delivery = sent ? AskDelivery::sent : AskDelivery::gone;
  }
  state.askChanged.notify_all();
}

}  // namespace

void handleAsk(ServerState& state, platform::Socket socket, const HttpRequest& request) {
  std::optional<Json> body = parseJson(request.body);
  if (!body || !body->is_object()) {
    writeReply(socket, textReply(400, "bad body"));
    return;
  }
  // Shared with the thread rather than moved into it, so the socket is still here for the 503 when
  // no thread starts.
  auto held =
      std::make_shared<HeldAsk>(HeldAsk{.state = state.shared_from_this(),
                                        .socket = std::move(socket),
                                        .session = stringPrefix(member(*body, "id"), idChars),
                                        .id = {}});
  std::optional<Reply> refusal;
  {
    Lock hold(state.registryLock);
    Registry& registry = state.registry;
    std::uint64_t at = nowMillis();
    // The counter keeps ids apart within one millisecond: at 1000 with 4 asks made, the id is
    // "a1000-5".
    held->id = "a" + std::to_string(at) + "-" + std::to_string(++registry.asksMade);
    std::optional<std::string> record = askRecordText(*body, held->id, at);
    if (held->session.empty()) {
      refusal = textReply(400, "no id");
    } else if (!record) {
      refusal = textReply(400, "bad ask");
    } else if (registry.asks.size() >= maxPendingAsks && !registry.asks.contains(held->session)) {
      refusal = textReply(503, "too many asks");
    } else if (!openAsk(registry, held->session, held->id, std::move(*record))) {
      refusal = textReply(404, "no session");
    } else {
      noteChange(state);
      // Wakes the thread of an ask this one replaced; it finds a different id and ends without a
      // decision.
      state.askChanged.notify_all();
    }
  }
  if (refusal) {
    writeReply(held->socket, *refusal);
    return;
  }
  held->socket.setReceiveTimeout(std::chrono::milliseconds(0));
  if (!startDetachedThread([held] { holdAsk(*held); })) {
    {
      Lock hold(state.registryLock);
      // The entry was opened before the thread, so without this it would stay pending with nobody
      // to end it.
      closeHeldAsk(state, *held);
    }
    writeReply(held->socket, textReply(503, "too many asks"));
  }
}

Reply handleAnswer(ServerState& state, const Json& body) {
  std::string session = stringPrefix(member(body, "id"), idChars);
  std::string id = stringPrefix(member(body, "ask"), idChars);
  std::optional<AskDecision> decision = readAskDecision(body);
  if (session.empty()) return textReply(400, "no id");
  if (id.empty()) return textReply(400, "no ask id");
  if (!decision) return textReply(400, "bad decision");
  Lock hold(state.registryLock);
  Registry& registry = state.registry;
  if (!decideAsk(registry, session, id, std::move(*decision))) {
    auto found = registry.asks.find(session);
    // An ask still present under this id was refused because it is already decided.
    bool answered =
        wasClosedAsk(registry, id) || (found != registry.asks.end() && found->second.id == id);
    return answered ? textReply(409, "already answered") : textReply(404, "no ask");
  }
  noteChange(state);
  state.askChanged.notify_all();
  AskDelivery delivery = AskDelivery::waiting;
  auto until = std::chrono::steady_clock::now() + deliveryLimit;
  while (true) {
    auto found = registry.asks.find(session);
    if (found == registry.asks.end() || found->second.id != id) break;
    delivery = found->second.delivery;
    if (delivery != AskDelivery::waiting) break;
    // A fixed end time, so wake-ups meant for other asks do not lengthen the wait.
    if (state.askChanged.wait_until(hold, until) == std::cv_status::timeout) break;
  }
  if (closeAsk(registry, session, id)) noteChange(state);
  if (delivery == AskDelivery::gone) return textReply(409, "already answered");
  Json ok = Json::object();
  ok["ok"] = true;
  return jsonReply(ok);
}

void withdrawAskOnReport(ServerState& state, const std::string& session, std::string_view status) {
  if (session.empty() || status == "needs-input") return;
  Lock hold(state.registryLock);
  auto found = state.registry.asks.find(session);
  // A decided ask is left to its answer, which closes it.
  if (found == state.registry.asks.end() || found->second.decision) return;
  if (closeAsk(state.registry, session)) noteChange(state);
  state.askChanged.notify_all();
}

}  // namespace corvane
