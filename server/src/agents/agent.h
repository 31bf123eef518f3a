// The coding agents the server works with, each described in one place: which saved chats are
// its, where its transcripts are and how one of their lines becomes conversation items, how a
// saved chat of it is completed from its own files, how a message reaches an idle chat of it (the
// program, arguments and environment of a headless run), and how its chats are opened (the app,
// or the command that reopens a terminal chat). Adding an agent is adding its row, not branching
// through another agent's code.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_live_sessions.h"
#include "agents/convo_item.h"
#include "agents/transcript_line.h"
#include "agents/whole_chat.h"
#include "platform/platform.h"
#include "registry/limits.h"
#include "registry/saved_chat.h"

namespace corvane {

// A message for an idle chat, with the model (and effort) the person chose for it; empty when
// they chose none.
struct ResumeRequest {
  std::string chatId;
  std::string prompt;
  std::string model{};
  std::string effort{};
};

// The headless run that delivers a message: a program, its arguments, the environment variables
// it must not inherit and those it is given.
struct ResumeCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::string> removedEnvironment;
  std::vector<platform::EnvironmentSetting> addedEnvironment{};
};

// The interactive command that reopens one of an agent's chats in a terminal, run in the chat's
// folder: the program's name first, then its arguments.
using OpenCommand = std::vector<std::string>;

struct Agent {
  std::string_view name;
  // Whether a saved chat (its entry as stored, and its id) is this agent's.
  bool (*ownsChat)(const SavedChat& entry, const std::string& chatId);
  // Its transcript of a chat, as the chat's id alone names it; null when only the registry's
  // "transcriptPath" (found when the chat was completed) names it.
  std::optional<std::filesystem::path> (*transcriptPath)(const std::string& chatId);
  // Whether a transcript line of this kind is in its format, and the pieces such a line gives.
  bool (*ownsLine)(ScannedStep::Kind kind);
  void (*lineItems)(const ScannedStep& step, const JsonQuoteIndex* index, StepItems& pieces);
  // The format of its chats when they are read whole, not line by line (no line kind is then
  // its own); null when they are read line by line.
  const WholeChatFormat* wholeChat;
  // Completes one of its saved chats from its own files.
  void (*completeChat)(const std::string& chatId, SavedChat& entry);
  // The run that delivers a message to one of its idle chats; null when its chats are reached
  // only while live.
  ResumeCommand (*resumeCommand)(const ResumeRequest& request);
  // The command that reopens one of its terminal chats by its id; null when its chats do not run
  // in a terminal.
  OpenCommand (*openCommand)(const std::string& chatId);
  // Its sessions running now as its own files tell of them, found whether or not the hooks run in
  // them, and the transcript of one of them; null when it keeps no such record.
  std::vector<CliSessionRecord> (*runningSessions)();
  std::optional<std::string> (*runningTranscript)(const CliSessionRecord& session);
  // The app its chats open in (launchers/apps.h), when that is the same for all of them; empty
  // when the chat's client decides.
  std::string_view appKey;
};

const Agent& claudeCodeAgent();
const Agent& antigravityAgent();
const Agent& geminiAgent();
const Agent& codexAgent();
// Every agent, the one whose chats are all the others' leave (Claude Code) last.
std::span<const Agent* const> knownAgents();
// The agent a saved chat belongs to.
const Agent& agentOfChat(const SavedChat& entry, const std::string& chatId);

// Claude Code's effort levels (`claude --effort`).
inline constexpr std::string_view claudeEffortLevels[] = {"low", "medium", "high", "xhigh", "max"};
// A model name that can be passed on as one argument: ASCII letters, digits and ".-_:/@[]",
// not starting with "-", at most modelChars long (aliases such as "haiku", full names such
// as "claude-sonnet-4-5[1m]", and provider names such as "us.anthropic.claude-...:0").
bool isPlainModelName(std::string_view model);

// `claude --resume ID -p [--model M] [--effort E] -- PROMPT`; a model or effort that is empty,
// not a plain model name or not one of the effort levels is left out.
std::vector<std::string> claudeResumeArguments(const ResumeRequest& request);

}  // namespace corvane
