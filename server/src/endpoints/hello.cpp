#include "endpoints/hello.h"

#include <cmath>

#include "agents/claude_sessions.h"
#include "endpoints/wait.h"
#include "http/reply.h"
#include "service/publisher.h"
#include "service/running_sessions.h"
#include "service/saved_chats_writer.h"

namespace corvane {

namespace {

struct HelloRequest {
  SessionEntry entry;  // the request's fields; the keep-rules are applied later
  bool uiBridge = false;
  bool peek = false;
};

HelloRequest readHello(const Json& body) {
  HelloRequest hello;
  SessionEntry& e = hello.entry;
  e.id = stringPrefix(member(body, "id"), idChars);
  e.label = stringPrefix(member(body, "label"), labelChars);
  e.model = stringPrefix(member(body, "model"), modelChars);
  e.cwd = stringPrefix(member(body, "cwd"), cwdChars);
  e.transcriptPath = stringPrefix(member(body, "transcriptPath"), transcriptPathChars);
  e.client = stringPrefix(member(body, "client"), clientChars);
  e.active = numberValue(member(body, "active")).value_or(0);
  e.claimed = numberValue(member(body, "claimed")).value_or(0);
  e.hookControlled = isTrue(member(body, "hookControlled"));
  e.pid = unsignedInteger(member(body, "pid")).value_or(0);
  if (const Json* isCli = member(body, "isCli"); isCli && isCli->is_boolean()) {
    e.isCli = isCli->get<bool>();
  }
  hello.uiBridge = isTrue(member(body, "uiBridge"));
  hello.peek = isTrue(member(body, "peek"));
  return hello;
}

// The new entry: the request's values with what earlier hellos left where the request is silent.
// A hook that could not read the label yet (the transcript not written) sends none: the earlier
// hello's label stays, else the saved chat's.
SessionEntry mergeWithPrevious(const HelloRequest& hello, const SessionEntry* previous,
                               const SavedChat* saved, std::uint64_t now) {
  SessionEntry next = hello.entry;
  if (next.label.empty() && previous) next.label = previous->label;
  if (next.label.empty() && saved && saved->label) next.label = *saved->label;
  if (next.transcriptPath.empty() && previous) next.transcriptPath = previous->transcriptPath;
  if (next.client.empty() && previous) next.client = previous->client;
  next.uiBridgeAt = hello.uiBridge ? now : previous ? previous->uiBridgeAt : 0;
  next.hookControlled = next.hookControlled || (previous && previous->hookControlled);
  if (!next.isCli && previous) next.isCli = previous->isCli;
  if (next.pid == 0 && previous) next.pid = previous->pid;
  if (previous) next.ask = previous->ask;
  keepRecordedFields(previous, next);
  next.lastSeenAt = now;
  return next;
}

// The claim the controller's document holds for the chat under "chats", else 0.
double documentClaim(const Registry& registry, const std::string& id) {
  if (!registry.stateDocument) return 0;
  const Json* chats = member(*registry.stateDocument, "chats");
  return chats ? numberValue(member(*chats, id)).value_or(0) : 0;
}

// The claim of the chat: the hello's, or the larger one of the controller's document.
double helloClaim(const Registry& registry, const SessionEntry& next) {
  double fromDocument = documentClaim(registry, next.id);
  return std::isnan(fromDocument) ? next.claimed : std::max(next.claimed, fromDocument);
}

// The chat's saved entry with what the session tells, before completion from the agents' files.
SavedChat savedEntryFromSession(const SavedChat* stored, const SessionEntry& session,
                                double claim) {
  SavedChat entry = stored && !stored->foreign ? *stored : SavedChat{};
  entry.id = session.id;
  auto setIfGiven = [](std::optional<std::string>& field, const std::string& value) {
    if (!value.empty()) field = value;
  };
  setIfGiven(entry.label, session.label);
  setIfGiven(entry.model, session.model);
  setIfGiven(entry.cwd, session.cwd);
  setIfGiven(entry.transcriptPath, session.transcriptPath);
  setIfGiven(entry.client, session.client);
  if (session.hookControlled) entry.hookControlled = true;
  if (session.isCli) entry.isCli = *session.isCli;
  entry.claimed = claim;
  return entry;
}

const SessionEntry* findSession(const Registry& registry, const std::string& id) {
  auto found = registry.sessions.find(id);
  return found == registry.sessions.end() ? nullptr : found->second.get();
}

}  // namespace

bool sessionChanged(const SessionEntry* previous, const SessionEntry& next) {
  if (!previous) return true;
  // Floats compare by value, so a NaN always counts as a change.
  return previous->label != next.label || previous->model != next.model ||
         !(previous->active == next.active) || !(previous->claimed == next.claimed) ||
         previous->hookControlled != next.hookControlled || previous->isCli != next.isCli ||
         previous->client != next.client || previous->connected != next.connected;
}

Reply handleHello(ServerState& state, const Json& body) {
  HelloRequest hello = readHello(body);
  const std::string& id = hello.entry.id;
  if (id.empty()) return textReply(400, "no id");
  // A chat to be saved is completed from the agents' files first, without the lock.
  std::optional<SavedChat> completed;
  {
    std::optional<SavedChat> entry;
    double claim = 0;
    {
      Lock hold(state.registryLock);
      Registry& registry = state.registry;
      SessionEntry next = mergeWithPrevious(hello, findSession(registry, id),
                                            findSavedChat(registry, id), nowMillis());
      claim = helloClaim(registry, next);
      if (claim > 0) entry = savedEntryFromSession(findSavedChat(registry, id), next, claim);
    }
    if (entry) completed = completeChatEntry(id, &*entry, claim);
  }

  Json runs = Json::array();
  bool saved = false;
  {
    Lock hold(state.registryLock);
    Registry& registry = state.registry;
    const SessionEntry* previous = findSession(registry, id);
    SessionEntry next =
        mergeWithPrevious(hello, previous, findSavedChat(registry, id), nowMillis());
    if (completed) {
      const SavedChat* stored = findSavedChat(registry, id);
      if (!stored || *stored != *completed) {
        editSavedChats(registry, {&id, 1}).insert_or_assign(id, std::move(*completed));
        ++registry.savedChatsVersion;
        saved = true;
      }
    }

    bool changed = sessionChanged(previous, next);
    if (next.active > 0) endWaiterOfWorkingSessionLocked(state, id);
    endWaitersOfEarlierSessionsLocked(state, id, next.pid);
    registry.sessions.insert_or_assign(
        id, std::make_shared<const SessionEntry>(withListing(std::move(next))));
    // Hellos come at agents' pace: one that changed what the page shows does not wait for its
    // frame, so changes of many agents at once are shown together.
    if (changed) noteChange(state);

    if (!hello.peek) {
      if (auto queue = registry.runQueues.find(id); queue != registry.runQueues.end()) {
        for (RunRequest& run : queue->second) runs.push_back(std::move(run));
        registry.runQueues.erase(queue);
      }
    }
  }
  if (saved) writeSavedChats(state);
  Json answer = Json::object();
  answer["host"] = state.host;
  answer["ok"] = true;
  answer["runs"] = std::move(runs);
  answer["version"] = state.version;
  return jsonReply(answer);
}

}  // namespace corvane
