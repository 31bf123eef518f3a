// How a message reaches an idle Gemini CLI chat: a headless resume of it, run in the chat's
// folder (the CLI finds the chat by the folder's project), whose reply is the plain text it
// prints.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "agents/agent.h"

namespace corvane {

// The bare name "gemini", which the system's program search resolves when the program is
// started (npm installs the CLI as a script on PATH).
std::filesystem::path geminiExecutable();

// `gemini -r ID [-m MODEL] --prompt=PROMPT`: the prompt joined to its flag, so that a text
// starting with "-" is taken whole; a model that is not a plain model name is left out (the CLI
// has no effort setting, so the effort is left out too).
std::vector<std::string> geminiResumeArguments(const ResumeRequest& request);

}  // namespace corvane
