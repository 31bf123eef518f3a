#include "service/resume_runner.h"

#include <atomic>
#include <fstream>

#include "agents/agent.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "service/publisher.h"
#include "service/server_state.h"
#include "util/text.h"

namespace corvane {

namespace {

std::atomic<std::uint64_t> resumeCounter{0};

bool createEmptyFile(const std::filesystem::path& path) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  return static_cast<bool>(file);
}

// The trimmed UTF-8 text of a file; unreadable or invalid text counts as empty.
std::string trimmedText(const std::filesystem::path& path) {
  std::optional<std::string> bytes = readWholeFile(path);
  if (!bytes || !isValidUtf8(*bytes)) return {};
  return std::string(trimWhitespace(*bytes));
}

}  // namespace

std::string resumeTempTag() {
  return std::to_string(platform::processId()) + "-" + std::to_string(nowMillis()) + "-" +
         std::to_string(resumeCounter.fetch_add(1));
}

std::string runClaudeResume(const std::string& chatId, const std::string& prompt,
                            const std::string& workingFolder, const std::string& model,
                            const std::string& effort) {
  ResumeCommand command =
      claudeCodeAgent().resumeCommand(ResumeRequest{chatId, prompt, model, effort});
  std::string tag = resumeTempTag();
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  std::filesystem::path outFile = temporary / ("corvane-claude-out-" + tag + ".txt");
  std::filesystem::path errFile = temporary / ("corvane-claude-err-" + tag + ".txt");
  if (!createEmptyFile(outFile)) return "Couldn't create temp output file for claude";
  if (!createEmptyFile(errFile)) {
    std::filesystem::remove(outFile, error);
    return "Couldn't create temp error file for claude";
  }

  platform::ChildOptions options;
  options.program = std::move(command.program);
  options.arguments = std::move(command.arguments);
  options.removedEnvironment = std::move(command.removedEnvironment);
  options.output = {platform::ChildStream::Kind::file, outFile};
  options.error = {platform::ChildStream::Kind::file, errFile};
  options.timeLimit = resumeTimeLimit;
  if (!workingFolder.empty()) {
    std::filesystem::path folder = platform::pathFromUtf8(workingFolder);
    if (std::filesystem::is_directory(folder, error)) options.workingFolder = folder;
  }
  platform::ChildResult result = platform::runChild(options);

  std::string reply;
  if (!result.started) {
    reply = "Couldn't run claude --resume: " + result.startError;
  } else {
    reply = trimmedText(outFile);
    if (reply.empty()) reply = trimmedText(errFile);
    if (reply.empty()) reply = "(no reply)";
  }
  std::filesystem::remove(outFile, error);
  std::filesystem::remove(errFile, error);
  return reply;
}

void resumeWorker(ResumeJob job) {
  std::string reply =
      runClaudeResume(job.chatId, job.prompt, job.workingFolder, job.model, job.effort);
  Json item = Json::object();
  item["kind"] = "text";
  item["at"] = nowMillis();
  item["text"] = std::move(reply);
  Lock hold(job.state->registryLock);
  appendChatLog(job.state->registry, job.chatId, std::move(item));
  noteChange(*job.state);
}

}  // namespace corvane
