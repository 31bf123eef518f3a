// Headless resume of an idle Claude Code chat: one run of the Claude Code tool per message, its
// reply recorded in the chat's log.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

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

// The child of one resume, the agent's resume command (agent.h: `claude --resume ID -p -- PROMPT`,
// with `--model` and `--effort` when given) in the chat's folder (the server's own when the folder
// is not known), its output streams not set yet.
platform::ChildOptions resumeChild(const std::string& chatId, const std::string& prompt,
                                   const std::string& workingFolder, const std::string& model = {},
                                   const std::string& effort = {});

// Why a resume cannot run as asked, said before it is accepted: the HTTP status and a sentence
// for the page.
struct ResumeRefusal {
  int status = 0;
  std::string text;
};
// Refuses a prompt holding a NUL character (400: the system would cut the prompt there), a chat
// folder that no longer exists (409, naming it), and a command larger than the system takes
// (413, with the sizes); nothing when the run may go ahead.
std::optional<ResumeRefusal> checkResume(const std::string& chatId, const std::string& prompt,
                                         const std::string& workingFolder,
                                         const std::string& model = {},
                                         const std::string& effort = {});

// The reply of the resume command (resumeChild), or one of the failure texts (also when the chat's
// folder has gone since the run was accepted: it never runs elsewhere).
std::string runClaudeResume(const std::string& chatId, const std::string& prompt,
                            const std::string& workingFolder, const std::string& model = {},
                            const std::string& effort = {});

// One resume in its turn (ResumeQueue): runs the tool without any lock, then appends the reply
// to the chat log.
void resumeWorker(ResumeJob job);

}  // namespace corvane
