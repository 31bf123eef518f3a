// The connector's choice of agent by its arguments, and the agent's process up its chain.
#include "hook_agent.h"

#include <gtest/gtest.h>

#include "agent_process.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace corvane::hook {
namespace {

TEST(HookAgent, ArgumentsChooseTheAgent) {
  using Args = std::vector<std::string_view>;
  struct Case {
    Args arguments;
    std::optional<HookAgent> agent;
  };
  // No arguments at all mean Claude Code. Otherwise the list must be exactly "--agent" and a known
  // name: a missing value, a bare name or a third argument gives no agent, not the default.
  for (const Case& c :
       {Case{{}, HookAgent::claudeCode}, Case{{"--agent", "codex"}, HookAgent::codex},
        Case{{"--agent", "gemini"}, HookAgent::gemini},
        Case{{"--agent", "claude"}, HookAgent::claudeCode},
        Case{{"--agent", "other"}, std::nullopt}, Case{{"--agent"}, std::nullopt},
        Case{{"codex"}, std::nullopt}, Case{{"--agent", "codex", "x"}, std::nullopt}}) {
    EXPECT_EQ(hookAgentOf(c.arguments), c.agent) << testing::PrintToString(c.arguments);
  }
}

TEST(AgentProcess, TheFirstLinkThatIsNotAShell) {
  // The search runs from the nearest process outward: 10 and 11 are shells, so 12 is the agent,
  // and the zsh beyond it is not reached.
  std::vector<ProcessLink> throughShells = {{10, "sh"}, {11, "bash"}, {12, "codex"}, {13, "zsh"}};
  EXPECT_EQ(agentOfChain(throughShells), 12u);
  std::vector<ProcessLink> direct = {{20, "node"}, {21, "sh"}};
  EXPECT_EQ(agentOfChain(direct), 20u);
  // "CMD.EXE" is passed over as a shell, so neither letter case nor the extension may hide one.
  std::vector<ProcessLink> windows = {{30, "CMD.EXE"}, {31, "codex.exe"}};
  EXPECT_EQ(agentOfChain(windows), 31u);
  std::vector<ProcessLink> shells = {{40, "dash"}};
  // Zero means that no agent was found, for a chain of shells alone as for an empty one.
  EXPECT_EQ(agentOfChain(shells), 0u);
  EXPECT_EQ(agentOfChain({}), 0u);
}

TEST(AgentProcess, TheChainStartsAtTheParent) {
  std::vector<ProcessLink> chain = ancestorChain();
#ifdef _WIN32
  // On Windows an empty chain skips the test, while elsewhere it is a failure, since the parent
  // can be compared with getppid().
  if (chain.empty()) GTEST_SKIP() << "no process snapshot here";
#else
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front().pid, static_cast<std::uint64_t>(getppid()));
#endif
  EXPECT_LE(chain.size(), processChainLimit);
}

}  // namespace
}  // namespace corvane::hook
