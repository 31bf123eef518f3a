#include "endpoints/open_session.h"

#include <array>

#include "agents/antigravity.h"
#include "agents/claude_sessions.h"
#include "launchers/app_detect.h"
#include "launchers/app_links.h"
#include "util/text.h"

namespace corvane {

namespace {

// Client names that are app keys of their own.
constexpr std::array<std::string_view, 7> namedApps{"opencode", "windsurf", "zcode", "qoder",
                                                    "zed",      "kiro",     "cursor"};

// A saved chat's string member, or empty when absent or not a string.
std::string savedString(const Json& savedChat, std::string_view key) {
  const Json* value = member(savedChat, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// The operation's value when non-empty, else the saved chat's string.
std::string firstNonEmpty(std::string fromOperation, const Json& savedChat, std::string_view key) {
  return fromOperation.empty() ? savedString(savedChat, key) : fromOperation;
}

Reply answer(bool launched, bool skipped = false) {
  Json body{{"launched", launched}, {"ok", true}};
  if (skipped) body["skipped"] = true;
  return jsonReply(body);
}

}  // namespace

std::string chooseAppKey(const Json& operation, const Json& savedChat, const std::string& chatId,
                         const std::function<bool(const std::string&)>& hasAntigravityFolder) {
  std::string operationClient = stringPrefix(member(operation, "client"), 40);
  std::string client = firstNonEmpty(operationClient, savedChat, "client");
  // Chats of Claude Code's connector are hook-controlled too, and name a Claude client.
  bool hooked = (isTrue(member(operation, "hookControlled")) ||
                 isTrue(member(savedChat, "hookControlled"))) &&
                !isClaudeClient(asciiLower(client));
  if (hooked || operationClient == "antigravity" || hasAntigravityFolder(chatId)) {
    return "antigravity";
  }
  if (client == "codex") return "codex";
  if (client == "deepseek" || client == "dsh") return "dsh";
  if (chatId.starts_with("deepseek:") || chatId.starts_with("session-")) return "dsh";
  for (std::string_view app : namedApps) {
    if (client == app) return client;
  }
  if (client == "vscode" || client == "claude-vscode") return "vscode";
  return "claude";
}

Reply openSession(ServerState& state, const Json& operation) {
  if (isTrue(member(operation, "isCli"))) return answer(false, true);
  std::string chatId = stringPrefix(member(operation, "session"), 200);
  if (chatId.empty()) return answer(false);
  Json savedChat;
  {
    Lock hold(state.registryLock);
    if (const ChatEntry* found = findSavedChat(state.registry, chatId)) savedChat = *found;
  }
  if (isTrue(member(savedChat, "isCli"))) return answer(false, true);

  std::string appKey = chooseAppKey(operation, savedChat, chatId, isAntigravityChat);
  bool running = isAppRunning(appKey);
  std::string cwd = firstNonEmpty(stringPrefix(member(operation, "cwd"), 400), savedChat, "cwd");
  std::string desktopId;
  if (appKey == "claude") {
    desktopId = resolveDesktopSession(chatId).value_or("");
    if (desktopId.empty()) {
      desktopId = firstNonEmpty(stringPrefix(member(operation, "desktopSessionId"), 200), savedChat,
                                "desktopSessionId");
    }
  }
  openChatInApp(appKey, chatId, desktopId, cwd);
  return answer(!running);
}

}  // namespace corvane
