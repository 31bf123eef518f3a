#include "endpoints/open_session.h"

#include "agents/agent.h"
#include "agents/antigravity.h"
#include "agents/claude_sessions.h"
#include "launchers/app_detect.h"
#include "launchers/app_links.h"
#include "launchers/apps.h"
#include "launchers/terminal.h"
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

// A terminal chat that no session runs any more, reopened with its agent's command in a terminal
// in its folder: {"launched":true,"ok":true,"terminal":LINE}; where no terminal can be opened the
// page is told the line to type, as the reason nothing was opened.
Reply reopenInTerminal(const OpenCommand& command, const std::string& cwd) {
  std::string line = commandLineToType(command, cwd, platform::isWindows());
  std::optional<std::filesystem::path> folder;
  if (!cwd.empty()) folder = platform::pathFromUtf8(cwd);
  std::error_code error;
  bool folderExists = !folder || std::filesystem::is_directory(*folder, error);
  if (folderExists && openInTerminal(command, folder)) {
    return jsonReply(Json{{"launched", true}, {"ok", true}, {"terminal", line}});
  }
  std::string why = folderExists ? "no terminal could be opened here"
                                 : "the chat's folder " + cwd + " no longer exists";
  return jsonReply(Json{{"error", why + "; to go on with this chat, run in a terminal: " + line},
                        {"launched", false},
                        {"ok", true},
                        {"opened", false}});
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
  std::string chatId = stringPrefix(member(operation, "session"), idChars);
  if (chatId.empty()) return answer(false, isTrue(member(operation, "isCli")));
  SavedChat savedChat;
  bool running = false;
  {
    Lock hold(state.registryLock);
    if (const SavedChat* found = findSavedChat(state.registry, chatId)) savedChat = *found;
    running = state.registry.sessions.contains(chatId);
  }
  std::string cwd = firstNonEmpty(stringPrefix(member(operation, "cwd"), cwdChars), savedChat.cwd);
  if (savedChat.isCli == true || isTrue(member(operation, "isCli"))) {
    // A session still running is in its own terminal: the page says to switch to it.
    SavedChat named = savedChat;
    named.client = firstNonEmpty(stringPrefix(member(operation, "client"), clientChars),
                                 savedChat.client);
    const Agent& agent = agentOfChat(named, chatId);
    if (running || !agent.openCommand) return answer(false, true);
    return reopenInTerminal(agent.openCommand(chatId), cwd);
  }

  std::string appKey = chooseAppKey(operation, savedChat, chatId, isAntigravityChat);
  bool appRunning = isAppRunning(appKey);
  std::string desktopId;
  if (appKey == "claude") {
    desktopId = resolveDesktopSession(chatId).value_or("");
    if (desktopId.empty()) {
      desktopId = firstNonEmpty(stringPrefix(member(operation, "desktopSessionId"), idChars),
                                savedChat.desktopSessionId);
    }
  }
  openChatInApp(appKey, chatId, desktopId, cwd);
  return answer(!appRunning);
}

}  // namespace corvane
