// Completing chat entries from the files of Claude Code and the Claude desktop app.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "registry/saved_chat.h"

namespace corvane {

struct CliSessionInfo {
  std::string entrypoint;  // ASCII lower-cased
  std::string cwd;
  std::string transcriptPath;
};

struct DesktopSessionInfo {
  std::string sessionId;
  std::string title;
  std::string cwd;
};

// The chat's Claude Code transcript in any project folder of the configuration folder, with the
// first "entrypoint" and "cwd" its lines hold within its first MiB.

std::optional<CliSessionInfo> findClaudeCliSession(const std::string& chatId);
// A client name that Claude Code records: contains "claude", is "cli" or starts with "sdk".
bool isClaudeClient(std::string_view lowerCasedClient);
// Entrypoints of Claude Code run in a terminal: interactive ("cli") and print mode ("sdk-cli").
bool isTerminalEntrypoint(std::string_view lowerCasedEntrypoint);
// The Claude desktop app's session file whose "cliSessionId" is the chat id.
std::optional<DesktopSessionInfo> findDesktopSession(const std::string& chatId);
// Like findDesktopSession, but un-archives the session it finds; gives its "sessionId".
std::optional<std::string> resolveDesktopSession(const std::string& chatId);

// Completes a Claude Code chat from the Claude desktop app's session files and Claude Code's
// transcripts: its desktop session, label, folder, transcript, client and whether it ran in a
// terminal, each only where the entry has none.
void completeClaudeChat(const std::string& chatId, SavedChat& entry);

// A copy of `stored` (when it is an object) with "id", the larger "claimed", and what the files
// of the chat's agent (agent.h) tell about it. Never a foreign entry.
SavedChat completeChatEntry(const std::string& chatId, const SavedChat* stored, double claimed);

}  // namespace corvane
