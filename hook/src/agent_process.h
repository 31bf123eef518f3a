// The process of the agent that runs the connector, for the session's liveness: Codex CLI and
// Gemini CLI run a hook's command through a shell, which may run it as its child or in its own
// place, so the agent is the first process up the chain from the connector's parent that is not
// a shell.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::hook {

// How far up the chain the search goes (a shell that runs a shell that runs the connector).
inline constexpr std::size_t processChainLimit = 4;

struct ProcessLink {
  std::uint64_t pid = 0;
  std::string name;  // the executable's file name, as the system tells it
};

// Whether a process of this name is a shell that runs hook commands ("sh", "bash", "cmd.exe"…).
bool isShellName(std::string_view name);

// The first link that is not a shell, in a chain that starts with the connector's parent; 0 when
// every link is a shell or the chain is empty.
std::uint64_t agentOfChain(std::span<const ProcessLink> chain);

// The chain of the running connector's ancestors, parent first, up to processChainLimit links;
// empty where the system does not tell.
std::vector<ProcessLink> ancestorChain();

}  // namespace corvane::hook
