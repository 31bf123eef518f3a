#include <gtest/gtest.h>

#include <string>

#include "agents/agent.h"
#include "harness.h"
#include "registry/saved_chat.h"
#include "util/json.h"

namespace corvane {
namespace {

TEST(Agents, EveryLineKindThatGivesItemsIsOneAgentsFormat) {
  using Kind = ScannedStep::Kind;
  for (Kind kind : {Kind::userInput, Kind::plannerResponse, Kind::claudeUser, Kind::claudeAssistant,
                    Kind::other}) {
    int owners = 0;
    for (const Agent* agent : knownAgents()) owners += agent->ownsLine(kind) ? 1 : 0;
    EXPECT_EQ(owners, kind == Kind::other ? 0 : 1) << static_cast<int>(kind);
  }
}

TEST(Agents, ASavedChatBelongsToTheAgentItsEntryNames) {
  // No home folder with agents' files: the entries alone decide.
  test::TempDir home;
  test::ScopedEnvironment environment(
      {{"USERPROFILE", home.path().string()}, {"HOME", std::nullopt}});
  struct Case {
    const char* entry;
    const Agent* agent;
  };
  for (const Case& c :
       {Case{R"({"client":"antigravity"})", &antigravityAgent()},
        Case{R"({"hookControlled":true})", &antigravityAgent()},
        Case{R"({"hookControlled":true,"client":"claude-vscode"})", &claudeCodeAgent()},
        Case{R"({"client":"cli"})", &claudeCodeAgent()}, Case{"{}", &claudeCodeAgent()}}) {
    EXPECT_EQ(&agentOfChat(savedChatFromJson(Json::parse(c.entry)), "no-such-chat"), c.agent)
        << c.entry;
  }
  // Only Claude Code's chats are resumed headlessly.
  EXPECT_NE(claudeCodeAgent().resumeCommand, nullptr);
  EXPECT_EQ(antigravityAgent().resumeCommand, nullptr);
}

}  // namespace
}  // namespace corvane
