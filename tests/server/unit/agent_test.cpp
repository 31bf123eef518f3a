/*
 * Checks what tells the agents apart: the transcript lines they own, the saved chats that are
 * theirs, and the command lines that resume or reopen a chat. The tests go through the Agent
 * objects and compare the commands built, without starting a program. Agents are compared by
 * address, so each accessor has to return the same object every time.
 */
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
    // Counting, rather than stopping at the first owner, catches a kind that two agents claim as
    // well as one that none does.
    int owners = 0;
    for (const Agent* agent : knownAgents()) owners += agent->ownsLine(kind) ? 1 : 0;
    EXPECT_EQ(owners, kind == Kind::other ? 0 : 1) << static_cast<int>(kind);
  }
}

TEST(Agents, ASavedChatBelongsToTheAgentItsEntryNames) {
  // No home folder with agents' files: the entries alone decide.
  test::TempDir home;
  // Declared after the folder, so it is destroyed first, while the folder still exists.
  test::ScopedEnvironment environment(
      {{"USERPROFILE", home.path().string()}, {"HOME", std::nullopt}});
  struct Case {
    const char* entry;
    const Agent* agent;
  };
  // "client" outweighs "hookControlled": the flag alone means Antigravity, but with
  // "claude-vscode" beside it the chat is Claude Code's. An entry that names nothing falls to
  // Claude Code too.
  for (const Case& c :
       {Case{R"({"client":"antigravity"})", &antigravityAgent()},
        Case{R"({"hookControlled":true})", &antigravityAgent()},
        Case{R"({"hookControlled":true,"client":"claude-vscode"})", &claudeCodeAgent()},
        Case{R"({"client":"codex","hookControlled":true,"isCli":true})", &codexAgent()},
        Case{R"({"client":"gemini","hookControlled":true})", &geminiAgent()},
        Case{R"({"client":"cli"})", &claudeCodeAgent()}, Case{"{}", &claudeCodeAgent()}}) {
    EXPECT_EQ(&agentOfChat(savedChatFromJson(Json::parse(c.entry)), "no-such-chat"), c.agent)
        << c.entry;
  }
  // Antigravity's chats are reached through its app only.
  EXPECT_EQ(antigravityAgent().resumeCommand, nullptr);
  EXPECT_EQ(antigravityAgent().openCommand, nullptr);
}

TEST(Agents, EachResumesAChatWithItsOwnHeadlessForm) {
  using Arguments = std::vector<std::string>;
  const std::string id = "0123abcd-4567-89ab-cdef-0123456789ab";
  struct Case {
    const Agent* agent;
    ResumeRequest request;
    std::string program;
    Arguments arguments;
  };
  // The prompt "-x" looks like an option, so it must come after "--"; Gemini's form joins the
  // prompt to its option with "=" instead. Gemini's row also shows an effort of "high" being left
  // out.
  for (const Case& c : {
           Case{&claudeCodeAgent(), {id, "hi"}, "claude", {"--resume", id, "-p", "--", "hi"}},
           Case{&claudeCodeAgent(),
                {id, "-x", "opus", "max"},
                "claude",
                {"--resume", id, "-p", "--model", "opus", "--effort", "max", "--", "-x"}},
           Case{&codexAgent(),
                {id, "hi"},
                "codex",
                {"exec", "--skip-git-repo-check", "resume", id, "--", "hi"}},
           Case{&codexAgent(),
                {id, "-x", "gpt-5-codex", "high"},
                "codex",
                {"exec", "--skip-git-repo-check", "-m", "gpt-5-codex", "-c",
                 "model_reasoning_effort=\"high\"", "resume", id, "--", "-x"}},
           // Claude Code's effort "max" and a model that is not one word are left out.
           Case{&codexAgent(),
                {id, "hi", "--yolo", "max"},
                "codex",
                {"exec", "--skip-git-repo-check", "resume", id, "--", "hi"}},
           Case{&geminiAgent(),
                {id, "hi", "gemini-2.5-flash", "high"},
                "gemini",
                {"-r", id, "-m", "gemini-2.5-flash", "--prompt=hi"}},
       }) {
    ResumeCommand command = c.agent->resumeCommand(c.request);
    // The program may come with a folder or an extension, so the bare name is compared:
    // "claude.cmd" counts as "claude".
    EXPECT_EQ(command.program.filename().stem().string(), c.program) << c.agent->name;
    EXPECT_EQ(command.arguments, c.arguments) << c.agent->name;
  }
}

TEST(Agents, EachReopensATerminalChatWithItsInteractiveCommand) {
  const std::string id = "0123abcd-4567-89ab-cdef-0123456789ab";
  // The whole command is compared, so the order of its words matters: Codex takes a subcommand
  // where the others take an option.
  EXPECT_EQ(claudeCodeAgent().openCommand(id), (OpenCommand{"claude", "--resume", id}));
  EXPECT_EQ(codexAgent().openCommand(id), (OpenCommand{"codex", "resume", id}));
  EXPECT_EQ(geminiAgent().openCommand(id), (OpenCommand{"gemini", "-r", id}));
}

}  // namespace
}  // namespace corvane
