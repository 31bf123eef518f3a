#include "endpoints/deliver.h"

#include "agents/antigravity.h"
#include "http/reply.h"
#include "launchers/antigravity_prompt.h"
#include "registry/limits.h"
#include "service/publisher.h"
#include "util/text.h"

namespace corvane {

namespace {

// A queued run: its task as shown in the chat, the whole text handed to the agent, its effort.
constexpr std::size_t runTaskChars = 8000;
constexpr std::size_t runTextChars = 200000;
constexpr std::size_t runEffortChars = 10;

Reply agyError(int status, std::string_view text) {
  return jsonReply(Json{{"error", text}, {"ok", false}}, status);
}

// The chat's client name: the saved chat's non-empty "client", else the live session's
// non-empty client, else none. The caller holds registryLock.
std::optional<std::string> knownClient(const Registry& registry, const std::string& chatId) {
  if (const SavedChat* saved = findSavedChat(registry, chatId); saved && !isBlank(saved->client)) {
    return *saved->client;
  }
  if (auto live = registry.sessions.find(chatId); live != registry.sessions.end()) {
    if (!live->second->client.empty()) return live->second->client;
  }
  return std::nullopt;
}

// Whether a prompt may go to the chat through the Antigravity endpoint: a known client decides
// ("antigravity" only), and only a chat without one is looked for on disk.
bool isAntigravityTarget(const std::optional<std::string>& clientName, const std::string& chatId) {
  if (clientName) return *clientName == "antigravity";
  return isAntigravityChat(chatId);
}

}  // namespace

Reply handleDeliver(ServerState& state, const Json& body) {
  std::string to = stringPrefix(member(body, "to"), idChars);
  if (to.empty()) return textReply(400, "no session");
  std::string task = stringPrefix(member(body, "task"), runTaskChars);
  std::string shownTask(trimWhitespace(task));
  const Json* flow = member(body, "flow");
  RunRequest run{
      {"effort", stringPrefix(member(body, "effort"), runEffortChars)},
      {"flow", flow ? *flow : Json(nullptr)},
      {"model", stringPrefix(member(body, "model"), modelChars)},
      {"plain", isTrue(member(body, "plain"))},
      {"task", std::move(task)},
      {"text", stringPrefix(member(body, "text"), runTextChars)},
  };

  bool isLive = false;
  std::uint64_t change = 0;
  {
    Lock hold(state.registryLock);
    if (std::optional<std::string> refused = queueRun(state.registry, to, std::move(run))) {
      return textReply(429, *refused);
    }
    if (!shownTask.empty()) {
      appendChatLog(state.registry, to,
                    TranscriptItem{{"at", nowMillis()},
                                   {"images", 0},
                                   {"kind", "user"},
                                   {"text", std::move(shownTask)}});
      change = noteChange(state);
    }
    isLive = hasConnectedSession(state.registry, to);
    // The idle session's waiter (POST /api/wait) takes the run now.
    state.registryChanged.notify_all();
  }
  awaitPublisher(state, change);
  return jsonReply(Json{{"isLive", isLive}, {"ok", true}});
}

Reply handleAgy(ServerState& state, const Json& body) {
  std::string chat = stringPrefix(member(body, "chat"), idChars);
  std::string text(trimWhitespace(stringPrefix(member(body, "text"), recordedTextChars)));
  bool workflow = isTrue(member(body, "workflow"));
  if (chat.empty() || text.empty()) return agyError(400, "missing chat or text");

  std::optional<std::string> client;
  {
    Lock hold(state.registryLock);
    client = knownClient(state.registry, chat);
  }
  if (!isAntigravityTarget(client, chat)) return agyError(409, "not an antigravity chat");

  int status = deliverAntigravityPrompt(chat, text, workflow);
  if (status == 409) return agyError(409, "foreign session id");
  return jsonReply(Json{{"ok", status == 200}});
}

}  // namespace corvane
