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
                                         const std::string& workingFolder, const std::string& model,
                                         const std::string& effort) {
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

ResumeOutcome runClaudeResumeOutcome(const std::string& chatId, const std::string& prompt,
                                     const std::string& workingFolder, const std::string& model,
                                     const std::string& effort) {
  auto failed = [](std::string text) { return ResumeOutcome{text, text}; };
  if (folderIsMissing(workingFolder)) return failed(missingFolderText(workingFolder));
  std::string tag = resumeTempTag();
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  std::filesystem::path outFile = temporary / ("corvane-claude-out-" + tag + ".txt");
  std::filesystem::path errFile = temporary / ("corvane-claude-err-" + tag + ".txt");
  if (!createEmptyFile(outFile)) return failed("Couldn't create temp output file for claude");
  if (!createEmptyFile(errFile)) {
    std::filesystem::remove(outFile, error);
    return failed("Couldn't create temp error file for claude");
  }

  platform::ChildOptions options = resumeChild(chatId, prompt, workingFolder, model, effort);
  options.output = {platform::ChildStream::Kind::file, outFile};
  options.error = {platform::ChildStream::Kind::file, errFile};
  platform::ChildResult result = platform::runChild(options);

  ResumeOutcome outcome;
  if (!result.started) {
    outcome = failed("Couldn't run claude --resume: " + result.startError);
  } else {
    outcome.reply = trimmedText(outFile);
    std::string errors = trimmedText(errFile);
    if (outcome.reply.empty()) outcome.reply = errors;
    if (outcome.reply.empty()) outcome.reply = "(no reply)";
    if (result.timedOut) {
      outcome.failure = "Claude Code did not finish within " +
                        std::to_string(resumeTimeLimit.count()) + " minutes.";
    } else if (result.exitCode != 0) {
      std::string why = errors.empty() ? outcome.reply : errors;
      outcome.failure = "Claude Code ended with status " + std::to_string(result.exitCode) + ": " +
                        truncateWithEllipsis(why.substr(0, why.find('\n')), 300);
    }
  }
  std::filesystem::remove(outFile, error);
  std::filesystem::remove(errFile, error);
  return outcome;
}

std::string runClaudeResume(const std::string& chatId, const std::string& prompt,
                            const std::string& workingFolder, const std::string& model,
                            const std::string& effort) {
  return runClaudeResumeOutcome(chatId, prompt, workingFolder, model, effort).reply;
}

Json resumeDeliveryLine(const ResumeJob& job, std::string_view state, std::string_view note) {
  Json op = Json::object();
  op["op"] = "resume-delivery";
  op["session"] = job.chatId;
  op["id"] = job.delivery;
  op["kind"] = job.kind;
  op["text"] = job.shown;
  op["state"] = state;
  op["note"] = note;
  return Json{{"op", std::move(op)}, {"rev", nullptr}, {"type", "op"}};
}

void resumeWorker(ResumeJob job) {
  ResumeOutcome outcome =
      runClaudeResumeOutcome(job.chatId, job.prompt, job.workingFolder, job.model, job.effort);
  if (!job.delivery.empty()) {
    emitLine(outcome.failure.empty() ? resumeDeliveryLine(job, "delivered", "")
                                     : resumeDeliveryLine(job, "failed", outcome.failure));
  }
  Json item = Json::object();
  item["kind"] = "text";
  item["at"] = nowMillis();
  item["text"] = std::move(outcome.reply);
  Lock hold(job.state->registryLock);
  appendChatLog(job.state->registry, job.chatId, std::move(item));
  noteChange(*job.state);
}

}  // namespace corvane
