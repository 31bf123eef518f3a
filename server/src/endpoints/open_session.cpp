#include "endpoints/open_session.h"

#include "agents/agent.h"
#include "agents/antigravity.h"
#include "agents/claude_sessions.h"
#include "launchers/app_detect.h"
#include "launchers/app_links.h"
#include "launchers/apps.h"
#include "registry/limits.h"
#include "util/text.h"

namespace corvane {

namespace {

// The operation's value when non-empty, else the saved chat's.
std::string firstNonEmpty(std::string fromOperation, const std::optional<std::string>& saved) {
  return fromOperation.empty() ? saved.value_or("") : fromOperation;
}

Reply answer(bool launched, bool skipped = false) {
  Json body{{"launched", launched}, {"ok", true}};
  if (skipped) body["skipped"] = true;
  return jsonReply(body);
}

}  // namespace

std::string chooseAppKey(const Json& operation, const SavedChat& savedChat,
                         const std::string& chatId,
                         const std::function<bool(const std::string&)>& hasAntigravityFolder) {
  std::string operationClient = stringPrefix(member(operation, "client"), clientChars);
  std::string client = firstNonEmpty(operationClient, savedChat.client);
  // Chats of Claude Code's connector are hook-controlled too, and name a Claude client.
  bool hooked = (isTrue(member(operation, "hookControlled")) || savedChat.hookControlled == true) &&
                !isClaudeClient(asciiLower(client));
  if (hooked || operationClient == "antigravity" || hasAntigravityFolder(chatId)) {
    return std::string(antigravityAgent().appKey);
  }
  const App* byClient = appForClient(client);
  if (byClient && byClient->key == "codex") return "codex";
  if (chatId.starts_with(deepseekIdPrefix) || chatId.starts_with("session-")) return "dsh";
  return std::string(byClient ? byClient->key : claudeApp().key);
}

Reply openSession(ServerState& state, const Json& operation) {
  if (isTrue(member(operation, "isCli"))) return answer(false, true);
  std::string chatId = stringPrefix(member(operation, "session"), idChars);
  if (chatId.empty()) return answer(false);
  SavedChat savedChat;
  {
    Lock hold(state.registryLock);
    if (const SavedChat* found = findSavedChat(state.registry, chatId)) savedChat = *found;
  }
  if (savedChat.isCli == true) return answer(false, true);

  std::string appKey = chooseAppKey(operation, savedChat, chatId, isAntigravityChat);
  bool running = isAppRunning(appKey);
  std::string cwd = firstNonEmpty(stringPrefix(member(operation, "cwd"), cwdChars), savedChat.cwd);
  std::string desktopId;
  if (appKey == "claude") {
    desktopId = resolveDesktopSession(chatId).value_or("");
    if (desktopId.empty()) {
      desktopId = firstNonEmpty(stringPrefix(member(operation, "desktopSessionId"), idChars),
                                savedChat.desktopSessionId);
    }
  }
  openChatInApp(appKey, chatId, desktopId, cwd);
  return answer(!running);
}

}  // namespace corvane
