// Which agent runs the connector, by its command line: no argument is Claude Code (the installed
// command since the start; "--agent claude" says the same), "--agent codex" Codex CLI, "--agent
// gemini" Gemini CLI.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace corvane::hook {

enum class HookAgent { claudeCode, codex, gemini };

// The agent the arguments after the program's name choose; nothing for any other arguments (the
// run then reports nothing).
std::optional<HookAgent> hookAgentOf(std::span<const std::string_view> arguments);

}  // namespace corvane::hook
