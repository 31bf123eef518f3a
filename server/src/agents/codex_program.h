// How a message reaches an idle Codex CLI chat: a headless `codex exec resume` of its thread, run
// in the chat's folder, which appends the turn to the thread's rollout file and prints the reply
// alone on standard output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent.h"

namespace corvane {

// Codex's reasoning efforts (`-c model_reasoning_effort=…`).
inline constexpr std::string_view codexEffortLevels[] = {"minimal", "low", "medium", "high",
                                                         "xhigh"};

// The bare name "codex", which the system's program search resolves when the program is started
// (npm installs the CLI as a script on PATH).
std::filesystem::path codexExecutable();

// `codex exec --skip-git-repo-check [-m MODEL] [-c model_reasoning_effort="E"] resume ID --
// PROMPT`: the chat's folder need not be a git repository; a model that is not a plain model name
// and an effort Codex does not know are left out; after "--" a prompt starting with "-" is taken
// whole.
std::vector<std::string> codexResumeArguments(const ResumeRequest& request);

}  // namespace corvane
