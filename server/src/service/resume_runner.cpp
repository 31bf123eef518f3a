/*
 * Passes a message to an idle chat by running its agent's command, and turns what the command
 * prints into a reply. checkResume refuses up front what cannot work; runResume starts the child
 * with its output going to two temporary files and waits for it. Both build the command through
 * resumeChild, so the length that is checked belongs to the command that is run. resumeWorker
 * takes a job through to the end: it runs the command, emits the delivery's result, then logs the
 * reply under registryLock and wakes the publisher.
 */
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

// Atomic because workers on several threads may draw a number at once; it keeps tags apart that
// are made in the same millisecond.
std::atomic<std::uint64_t> resumeCounter{0};

// Empties a file that already exists. The stream closes on return, before the child is given the
// path.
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
  // Without a named folder resumeChild sets none, so there is nothing to miss.
  if (workingFolder.empty()) return false;
  std::error_code error;
  // A folder that cannot be examined also counts as missing, because the call then gives false
  // instead of throwing.
  return !std::filesystem::is_directory(platform::pathFromUtf8(workingFolder), error);
}

std::string missingFolderText(const Agent& agent, const std::string& workingFolder) {
  return "The chat's folder " + workingFolder + " no longer exists, so " + std::string(agent.name) +
         " cannot resume the chat there.";
}

// The program and its first argument, as a person would name the command: "claude --resume".
std::string commandName(const platform::ChildOptions& options) {
  std::string name = platform::pathToUtf8(options.program.stem());
  if (!options.arguments.empty()) name += " " + options.arguments.front();
  return name;
}

}  // namespace

// Process 812 making its first tag at 1700000000000 gets "812-1700000000000-0"; the process id
// separates servers that share a temporary directory.
std::string resumeTempTag() {
  return std::to_string(platform::processId()) + "-" + std::to_string(nowMillis()) + "-" +
         std::to_string(resumeCounter.fetch_add(1));
}

// Calls agent.resumeCommand without testing it, so the agent must have one; checkResume tests that
// before it gets here.
platform::ChildOptions resumeChild(const Agent& agent, const ResumeRequest& request,
                                   const std::string& workingFolder) {
  ResumeCommand command = agent.resumeCommand(request);
  platform::ChildOptions options;
  options.program = std::move(command.program);
  options.arguments = std::move(command.arguments);
  options.removedEnvironment = std::move(command.removedEnvironment);
  options.addedEnvironment = std::move(command.addedEnvironment);
  options.addedEnvironment.push_back({std::string(askFromPageVariable), "1"});
  options.timeLimit = resumeTimeLimit;
  if (!workingFolder.empty()) options.workingFolder = platform::pathFromUtf8(workingFolder);
  return options;
}

// Gives the first reason that applies, or nothing when the run may go ahead. The test for a resume
// command has to come before the length check, which builds the command.
std::optional<ResumeRefusal> checkResume(const Agent& agent, const ResumeRequest& request,
                                         const std::string& workingFolder) {
  std::string name(agent.name);
  if (!agent.resumeCommand) {
    return ResumeRefusal{409, "Corvane cannot pass a message to an idle " + name +
                                  " chat: open it in its app to go on there."};
  }
  // Command-line arguments end at a NUL, so the rest of the message would be lost.
  if (request.prompt.find('\0') != std::string::npos) {
    return ResumeRefusal{400, "The message holds a NUL character, which cannot be passed to " +
                                  name + ": remove it and send again."};
  }
  if (folderIsMissing(workingFolder)) {
    return ResumeRefusal{409, missingFolderText(agent, workingFolder)};
  }
  if (std::optional<std::string> tooLong =
          platform::commandLineRefusal(resumeChild(agent, request, workingFolder))) {
    return ResumeRefusal{413, "The message is too long to be passed to " + name + ": " + *tooLong +
                                  ". Shorten it or attach the text as a file."};
  }
  return std::nullopt;
}

// Blocks until the child has ended or its time limit has passed. Problems come back in the
// outcome's failure text, which stays empty on success.
ResumeOutcome runResume(const Agent& agent, const ResumeRequest& request,
                        const std::string& workingFolder) {
  // The same text serves as reply and as failure, so the chat's log shows the reason too.
  auto failed = [](std::string text) { return ResumeOutcome{text, text}; };
  // Tested again because the folder may have gone since checkResume looked.
  if (folderIsMissing(workingFolder)) return failed(missingFolderText(agent, workingFolder));
  std::string tag = resumeTempTag();
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  std::filesystem::path outFile = temporary / ("corvane-resume-out-" + tag + ".txt");
  std::filesystem::path errFile = temporary / ("corvane-resume-err-" + tag + ".txt");
  platform::ChildOptions options = resumeChild(agent, request, workingFolder);
  std::string command = commandName(options);
  if (!createEmptyFile(outFile)) return failed("Couldn't create temp output file for " + command);
  if (!createEmptyFile(errFile)) {
    // This early return skips the clean-up at the end, so the first file is removed here.
    std::filesystem::remove(outFile, error);
    return failed("Couldn't create temp error file for " + command);
  }

  options.output = {platform::ChildStream::Kind::file, outFile};
  options.error = {platform::ChildStream::Kind::file, errFile};
  platform::ChildResult result = platform::runChild(options);

  std::string name(agent.name);
  ResumeOutcome outcome;
  if (!result.started) {
    outcome = failed("Couldn't run " + command + ": " + result.startError);
  } else {
    outcome.reply = trimmedText(outFile);
    std::string errors = trimmedText(errFile);
    // Error output stands in for a missing reply, and a fixed text for both, so the logged reply
    // is never empty.
    if (outcome.reply.empty()) outcome.reply = errors;
    if (outcome.reply.empty()) outcome.reply = "(no reply)";
    // Tested before the exit code, so a run that was cut off is reported as such and not by its
    // status. Whatever it printed until then remains the reply.
    if (result.timedOut) {
      outcome.failure =
          name + " did not finish within " + std::to_string(resumeTimeLimit.count()) + " minutes.";
    } else if (result.exitCode != 0) {
      // Error output explains a failure better than a partial reply. Only its first line is used:
      // status 1 with "no such chat" and further lines below gives "ended with status 1: no such
      // chat" after the agent's name.
      std::string why = errors.empty() ? outcome.reply : errors;
      outcome.failure = name + " ended with status " + std::to_string(result.exitCode) + ": " +
                        truncateWithEllipsis(why.substr(0, why.find('\n')), 300);
    }
  }
  // Reached also when the child did not start, since both files exist by then. A failed removal is
  // ignored and leaves the outcome as it is.
  std::filesystem::remove(outFile, error);
  std::filesystem::remove(errFile, error);
  return outcome;
}

Json resumeDeliveryLine(const ResumeJob& job, std::string_view state, std::string_view note) {
  Json op = Json::object();
  op["op"] = "resume-delivery";
  op["session"] = job.request.chatId;
  op["id"] = job.delivery;
  op["kind"] = job.kind;
  op["text"] = job.shown;
  op["state"] = state;
  op["note"] = note;
  return Json{{"op", std::move(op)}, {"rev", nullptr}, {"type", "op"}};
}

// Owns its copy of the job, and the job's state pointer is used to the end.
void resumeWorker(ResumeJob job) {
  ResumeOutcome outcome = runResume(*job.agent, job.request, job.workingFolder);
  // A job without a delivery id emits no line, but its reply is still logged.
  if (!job.delivery.empty()) {
    emitLine(outcome.failure.empty() ? resumeDeliveryLine(job, "delivered", "")
                                     : resumeDeliveryLine(job, "failed", outcome.failure));
  }
  Json item = Json::object();
  item["kind"] = "text";
  item["at"] = nowMillis();
  item["text"] = std::move(outcome.reply);
  // Taken only after the run, so the registry is not locked while the child works. One hold covers
  // the append and noteChange, which requires the lock, so the publisher cannot take the change
  // without the reply.
  Lock hold(job.state->registryLock);
  appendChatLog(job.state->registry, job.request.chatId, std::move(item));
  noteChange(*job.state);
}

}  // namespace corvane
