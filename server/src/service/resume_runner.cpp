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

// Whether a folder is named and is no folder (any more).
bool folderIsMissing(const std::string& workingFolder) {
  if (workingFolder.empty()) return false;
  std::error_code error;
  return !std::filesystem::is_directory(platform::pathFromUtf8(workingFolder), error);
}

std::string missingFolderText(const std::string& workingFolder) {
  return "The chat's folder " + workingFolder +
         " no longer exists, so Claude Code cannot resume the chat there.";
}

}  // namespace

std::string resumeTempTag() {
  return std::to_string(platform::processId()) + "-" + std::to_string(nowMillis()) + "-" +
         std::to_string(resumeCounter.fetch_add(1));
}

platform::ChildOptions resumeChild(const std::string& chatId, const std::string& prompt,
                                   const std::string& workingFolder, const std::string& model,
                                   const std::string& effort) {
  ResumeCommand command =
      claudeCodeAgent().resumeCommand(ResumeRequest{chatId, prompt, model, effort});
  platform::ChildOptions options;
  options.program = std::move(command.program);
  options.arguments = std::move(command.arguments);
  options.removedEnvironment = std::move(command.removedEnvironment);
  options.timeLimit = resumeTimeLimit;
  if (!workingFolder.empty()) options.workingFolder = platform::pathFromUtf8(workingFolder);
  return options;
}

std::optional<ResumeRefusal> checkResume(const std::string& chatId, const std::string& prompt,
                                         const std::string& workingFolder,
                                         const std::string& model, const std::string& effort) {
  if (prompt.find('\0') != std::string::npos) {
    return ResumeRefusal{400,
                         "The message holds a NUL character, which cannot be passed to Claude "
                         "Code: remove it and send again."};
  }
  if (folderIsMissing(workingFolder)) return ResumeRefusal{409, missingFolderText(workingFolder)};
  if (std::optional<std::string> tooLong =
          platform::commandLineRefusal(resumeChild(chatId, prompt, workingFolder, model, effort))) {
    return ResumeRefusal{413, "The message is too long to be passed to Claude Code: " + *tooLong +
                                  ". Shorten it or attach the text as a file."};
  }
  return std::nullopt;
}

std::string runClaudeResume(const std::string& chatId, const std::string& prompt,
                            const std::string& workingFolder, const std::string& model,
                            const std::string& effort) {
  if (folderIsMissing(workingFolder)) return missingFolderText(workingFolder);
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

  platform::ChildOptions options = resumeChild(chatId, prompt, workingFolder, model, effort);
  options.output = {platform::ChildStream::Kind::file, outFile};
  options.error = {platform::ChildStream::Kind::file, errFile};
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
