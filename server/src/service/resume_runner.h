// Headless resume of an idle Claude Code chat: one run of the Claude Code tool per message, its
// reply recorded in the chat's log.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace corvane {

struct ServerState;

// A run that has not ended after this long is killed; what it printed so far is the reply.
inline constexpr std::chrono::minutes resumeTimeLimit{30};

struct ResumeJob {
  std::string chatId;
  std::string prompt;
  std::string workingFolder;
  std::shared_ptr<ServerState> state;
  // The model and effort the person chose for the run; empty for the agent's own.
  std::string model{};
  std::string effort{};
};

// <process id>-<milliseconds>-<counter>: apart even for runs started in the same millisecond.
std::string resumeTempTag();

// The reply of `claude --resume ID -p -- PROMPT` (with `--model` and `--effort` when the job has
// them: the agent's resume command, agent.h), or one of the failure texts.
std::string runClaudeResume(const std::string& chatId, const std::string& prompt,
                            const std::string& workingFolder, const std::string& model = {},
                            const std::string& effort = {});

// One resume in its turn (ResumeQueue): runs the tool without any lock, then appends the reply
// to the chat log.
void resumeWorker(ResumeJob job);

}  // namespace corvane
