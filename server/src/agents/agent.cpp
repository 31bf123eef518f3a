#include "agents/agent.h"

#include <algorithm>
#include <array>

#include "agents/antigravity.h"
#include "agents/antigravity_lines.h"
#include "agents/claude_lines.h"
#include "agents/claude_program.h"
#include "agents/claude_sessions.h"
#include "agents/codex_lines.h"
#include "agents/codex_program.h"
#include "agents/gemini_chat.h"
#include "agents/gemini_chat_file.h"
#include "agents/gemini_program.h"

namespace corvane {

namespace {

bool isAntigravityLine(ScannedStep::Kind kind) {
  return kind == ScannedStep::Kind::userInput || kind == ScannedStep::Kind::plannerResponse;
}

void completeAntigravityChat(const std::string&, SavedChat& entry) {
  entry.hookControlled = true;
  entry.client = "antigravity";
  entry.isCli = false;
}

bool isCodexLine(ScannedStep::Kind kind) {
  return kind == ScannedStep::Kind::codexItem;
}

// Codex chats are those its connector reported (client "codex"); they all run in a terminal.
bool isCodexChat(const SavedChat& entry, const std::string&) {
  return entry.client == "codex";
}

void completeCodexChat(const std::string&, SavedChat& entry) {
  if (!hasIsCli(entry)) entry.isCli = true;
}

// Every chat that is no other agent's.
bool anyChat(const SavedChat&, const std::string&) {
  return true;
}

ResumeCommand claudeResume(const ResumeRequest& request) {
  // The server may itself run inside a Claude Code session; the run is a session of its own.
  return {
      claudeExecutable(), claudeResumeArguments(request), {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT"}};
}

OpenCommand claudeOpen(const std::string& chatId) {
  return {"claude", "--resume", chatId};
}

std::vector<CliSessionRecord> claudeRunningSessions() {
  std::optional<std::filesystem::path> folder = claudeSessionsFolder();
  return folder ? readCliSessionRecords(*folder) : std::vector<CliSessionRecord>{};
}

const Agent claudeCode{
    .name = "Claude Code",
    .ownsChat = anyChat,
    .transcriptPath = nullptr,
    .ownsLine = isClaudeKind,
    .lineItems = addClaudeItems,
    .wholeChat = nullptr,
    .completeChat = completeClaudeChat,
    .resumeCommand = claudeResume,
    .openCommand = claudeOpen,
    .runningSessions = claudeRunningSessions,
    .runningTranscript = claudeTranscriptOf,
    .appKey = {},
};

const Agent antigravity{
    .name = "Antigravity",
    .ownsChat = isAntigravityEntry,
    .transcriptPath = antigravityTranscriptPath,
    .ownsLine = isAntigravityLine,
    .lineItems = addAntigravityItems,
    .wholeChat = nullptr,
    .completeChat = completeAntigravityChat,
    .resumeCommand = nullptr,
    .openCommand = nullptr,
    .runningSessions = nullptr,
    .runningTranscript = nullptr,
    .appKey = "antigravity",
};

ResumeCommand codexResume(const ResumeRequest& request) {
  return {codexExecutable(), codexResumeArguments(request), {}};
}

OpenCommand codexOpen(const std::string& chatId) {
  return {"codex", "resume", chatId};
}

// The rollout file is the "transcriptPath" the connector reported; a resume appends to it.
const Agent codex{
    .name = "Codex",
    .ownsChat = isCodexChat,
    .transcriptPath = nullptr,
    .ownsLine = isCodexLine,
    .lineItems = addCodexItems,
    .wholeChat = nullptr,
    .completeChat = completeCodexChat,
    .resumeCommand = codexResume,
    .openCommand = codexOpen,
    .runningSessions = nullptr,
    .runningTranscript = nullptr,
    .appKey = {},
};

// Gemini CLI chats are read whole (gemini_chat.h), all files of a chat in order, not line by
// line: no line kind is theirs.
bool noLineKind(ScannedStep::Kind) {
  return false;
}
void noLineItems(const ScannedStep&, const JsonQuoteIndex*, StepItems&) {}
const WholeChatFormat geminiChat{geminiChatFiles, newGeminiChatReader};

ResumeCommand geminiResume(const ResumeRequest& request) {
  return {geminiExecutable(), geminiResumeArguments(request), {}};
}

OpenCommand geminiOpen(const std::string& chatId) {
  return {"gemini", "-r", chatId};
}

const Agent gemini{
    .name = "Gemini CLI",
    .ownsChat = isGeminiEntry,
    .transcriptPath = geminiChatPath,
    .ownsLine = noLineKind,
    .lineItems = noLineItems,
    .wholeChat = &geminiChat,
    .completeChat = completeGeminiChat,
    .resumeCommand = geminiResume,
    .openCommand = geminiOpen,
    .runningSessions = nullptr,
    .runningTranscript = nullptr,
    .appKey = {},
};

// Gemini CLI and Codex first: their connector marks their chats hook-controlled, as Antigravity's
// are; Claude Code last, as the agent of the chats no other agent claims.
const std::array<const Agent*, 4> agents = {&gemini, &codex, &antigravity, &claudeCode};

bool isModelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(".-_:/@[]").find(c) != std::string_view::npos;
}

}  // namespace

const Agent& claudeCodeAgent() {
  return claudeCode;
}

const Agent& antigravityAgent() {
  return antigravity;
}

const Agent& geminiAgent() {
  return gemini;
}

const Agent& codexAgent() {
  return codex;
}

std::span<const Agent* const> knownAgents() {
  return agents;
}

const Agent& agentOfChat(const SavedChat& entry, const std::string& chatId) {
  for (const Agent* agent : agents) {
    if (agent->ownsChat(entry, chatId)) return *agent;
  }
  return claudeCode;
}

bool isPlainModelName(std::string_view model) {
  return !model.empty() && model.size() <= modelChars && model.front() != '-' &&
         std::all_of(model.begin(), model.end(), isModelChar);
}

std::vector<std::string> claudeResumeArguments(const ResumeRequest& request) {
  std::vector<std::string> arguments = {"--resume", request.chatId, "-p"};
  if (isPlainModelName(request.model)) {
    arguments.insert(arguments.end(), {"--model", request.model});
  }
  if (std::find(std::begin(claudeEffortLevels), std::end(claudeEffortLevels), request.effort) !=
      std::end(claudeEffortLevels)) {
    arguments.insert(arguments.end(), {"--effort", request.effort});
  }
  arguments.insert(arguments.end(), {"--", request.prompt});
  return arguments;
}

}  // namespace corvane
