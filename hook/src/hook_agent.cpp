/*
 * Matches the arguments exactly and in order, so a misspelt agent or an extra argument yields
 * nothing and main exits 0 without reading the payload.
 */
#include "hook_agent.h"

namespace corvane::hook {

std::optional<HookAgent> hookAgentOf(std::span<const std::string_view> arguments) {
  if (arguments.empty()) return HookAgent::claudeCode;
  if (arguments.size() != 2 || arguments[0] != "--agent") return std::nullopt;
  if (arguments[1] == "codex") return HookAgent::codex;
  if (arguments[1] == "gemini") return HookAgent::gemini;
  if (arguments[1] == "claude") return HookAgent::claudeCode;
  return std::nullopt;
}

}  // namespace corvane::hook
