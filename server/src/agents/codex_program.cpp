/*
 * Builds the command line that resumes a Codex chat, with the model and effort options added only
 * when their values pass a check.
 */
#include "agents/codex_program.h"

#include <algorithm>

namespace corvane {

std::filesystem::path codexExecutable() {
  return "codex";
}

std::vector<std::string> codexResumeArguments(const ResumeRequest& request) {
  std::vector<std::string> arguments = {"exec", "--skip-git-repo-check"};
  if (isPlainModelName(request.model)) arguments.insert(arguments.end(), {"-m", request.model});
  if (std::find(std::begin(codexEffortLevels), std::end(codexEffortLevels), request.effort) !=
      std::end(codexEffortLevels)) {
    // For "high" the argument reads model_reasoning_effort="high", the quotes being part of it.
    arguments.insert(arguments.end(), {"-c", "model_reasoning_effort=\"" + request.effort + "\""});
  }
  arguments.insert(arguments.end(), {"resume", request.chatId, "--", request.prompt});
  return arguments;
}

}  // namespace corvane
