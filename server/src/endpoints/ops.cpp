/*
 * Dispatches a page operation on its "op" string: some are answered here, and the rest go as one
 * JSON line on standard output to the controller. Saying and running try direct delivery first and
 * are forwarded when that yields no reply, while deleting a chat is done here and then forwarded
 * too. The helpers take registryLock for short stretches and release it before printing, writing
 * saved chats or waiting for the publisher.
 */
#include "endpoints/ops.h"

#include "endpoints/direct_delivery.h"
#include "endpoints/earlier_items.h"
#include "endpoints/open_session.h"
#include "registry/limits.h"
#include "service/publisher.h"
#include "service/saved_chats_writer.h"
#include "util/text.h"

namespace corvane {

namespace {

constexpr std::chrono::milliseconds opWaitLimit{600};
// An outside message's role: "user", or anything else for the agent's own text.
constexpr std::size_t roleChars = 20;

// Writes the operation on standard output for the controller; with "wait" true, answers with the
// snapshot after the controller's next state document (or after 600 ms without one).
Reply forward(ServerState& state, const Json& body) EXCLUDES(state.registryLock) {
  // The revision is read before the line goes out, so an answer that arrives early still counts:
  // if 7 is read here and the controller makes it 8 before the wait below starts, the wait ends at
  // once.
  std::uint64_t revision;
  {
    Lock hold(state.registryLock);
    revision = state.registry.revision;
  }
  const Json* op = member(body, "op");
  const Json* rev = member(body, "rev");
  Json line = Json::object();
  line["op"] = op ? *op : Json(nullptr);
  line["rev"] = rev ? *rev : Json(nullptr);
  line["type"] = "op";
  emitLine(line);

  if (!isTrue(member(body, "wait"))) return textReply(204);
  {
    Lock hold(state.registryLock);
    auto deadline = std::chrono::steady_clock::now() + opWaitLimit;
    // Any change of the revision ends the wait, whether or not this operation caused it.
    state.stateChanged.wait_until(hold, deadline, [&]() REQUIRES(state.registryLock) {
      return state.registry.revision != revision;
    });
  }
  return snapshotReply(state);
}

void recordOutsideMessage(ServerState& state, const Json& operation) EXCLUDES(state.registryLock) {
  std::string session = stringPrefix(member(operation, "session"), idChars);
  std::string role = stringPrefix(member(operation, "role"), roleChars);
  // Cut first and trimmed after, so text that is only whitespace within the limit is dropped as
  // empty.
  std::string text(trimWhitespace(stringPrefix(member(operation, "text"), recordedTextChars)));
  if (session.empty() || text.empty()) return;
  Json item = Json::object();
  item["kind"] = role == "user" ? "user" : "text";
  item["at"] = nowMillis();
  item["text"] = std::move(text);
  if (role == "user") item["images"] = 0;
  std::uint64_t change = 0;
  {
    Lock hold(state.registryLock);
    appendChatLog(state.registry, session, std::move(item));
    change = noteChange(state);
  }
  awaitPublisher(state, change);
}

void deleteChatLocally(ServerState& state, const Json& operation) EXCLUDES(state.registryLock) {
  std::string session = stringPrefix(member(operation, "session"), idChars);
  if (session.empty()) return;
  {
    Lock hold(state.registryLock);
    Registry& registry = state.registry;
    registry.sessions.erase(session);
    // The live session is already gone by here; without a saved chat there is nothing to write, so
    // the version stays as it was.
    if (!registry.savedChats->contains(session)) return;
    editSavedChats(registry, {&session, 1}).erase(session);
    ++registry.savedChatsVersion;
  }
  writeSavedChats(state);
}

}  // namespace

Reply handleOp(ServerState& state, const Json& body) {
  const Json* operation = member(body, "op");
  const Json* name = operation ? member(*operation, "op") : nullptr;
  if (!name || !name->is_string()) return forward(state, body);
  const std::string& op = name->get_ref<const std::string&>();
  if (op == "say" || op == "run") {
    if (std::optional<Reply> delivered = tryDirectDelivery(state, *operation)) return *delivered;
    return forward(state, body);
  }
  if (op == "ext-msg") {
    recordOutsideMessage(state, *operation);
    return textReply(204);
  }
  if (op == "delete-chat") {
    deleteChatLocally(state, *operation);
    return forward(state, body);
  }
  if (op == "open-session") return openSession(state, *operation);
  if (op == "earlier-items") return earlierItems(state, *operation);
  return forward(state, body);
}

}  // namespace corvane
