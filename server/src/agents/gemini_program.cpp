/*
 * Turns a resume request into the program name and argument list to start.
 */
#include "agents/gemini_program.h"

namespace corvane {

std::filesystem::path geminiExecutable() {
  return "gemini";
}

std::vector<std::string> geminiResumeArguments(const ResumeRequest& request) {
  std::vector<std::string> arguments = {"-r", request.chatId};
  // Flag and value go in together or not at all.
  if (isPlainModelName(request.model)) arguments.insert(arguments.end(), {"-m", request.model});
  arguments.push_back("--prompt=" + request.prompt);
  return arguments;
}

}  // namespace corvane
