// The headless resume of an idle chat by its agent's row: the child it starts, the refusals said
// before a run is accepted, and how a run's outcome is read.
#include "service/resume_runner.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "agents/agent.h"
#include "harness.h"
#include "registry/saved_chat.h"

namespace corvane {
namespace {

// The shell scripts never see this id, since scriptResume reads the prompt alone.
const std::string chat = "0123abcd-4567-89ab-cdef-0123456789ab";

// An agent whose resume runs a shell script: the prompt is the script.
ResumeCommand scriptResume(const ResumeRequest& request) {
  // The prompt is one argument after -c, so the shell gets it as a whole script and no quoting is
  // needed. One variable is taken away and another added, so a script can print both effects.
  return {
      "/bin/sh", {"-c", request.prompt}, {"CORVANE_TEST_REMOVED"}, {{"CORVANE_TEST_ADDED", "yes"}}};
}
const Agent scripted{.name = "Scripted", .resumeCommand = scriptResume};
// With no resumeCommand set, checkResume has to refuse this agent.
const Agent unreachable{.name = "Unreachable"};

// Name and value must match in the same entry, and a variable that is only inherited does not
// count.
bool hasSetting(const platform::ChildOptions& options, std::string_view name,
                std::string_view value) {
  return std::any_of(options.addedEnvironment.begin(), options.addedEnvironment.end(),
                     [&](const platform::EnvironmentSetting& setting) {
                       return setting.name == name && setting.value == value;
                     });
}

TEST(ResumeRunner, RunsTheChatsOwnAgentAskingThePageForPermissions) {
  test::TempDir folder;
  struct Case {
    const char* entry;
    const char* program;
  };
  // The client of the saved entry picks the agent: "cli" leads to the program claude. Comparing
  // the stem ignores the folder and extension the program was found with.
  for (const Case& c :
       {Case{R"({"client":"codex","hookControlled":true})", "codex"},
        Case{R"({"client":"gemini"})", "gemini"}, Case{R"({"client":"cli"})", "claude"}}) {
    const Agent& agent = agentOfChat(savedChatFromJson(Json::parse(c.entry)), chat);
    platform::ChildOptions options = resumeChild(agent, {chat, "hello"}, folder.path().string());
    EXPECT_EQ(options.program.stem().string(), c.program) << c.entry;
    EXPECT_TRUE(hasSetting(options, askFromPageVariable, "1")) << c.entry;
    EXPECT_EQ(options.workingFolder, folder.path()) << c.entry;
    EXPECT_EQ(options.timeLimit, resumeTimeLimit);
  }
  // Claude Code's run is a session of its own, even from inside one.
  platform::ChildOptions claude = resumeChild(claudeCodeAgent(), {chat, "hello"}, "");
  EXPECT_NE(
      std::find(claude.removedEnvironment.begin(), claude.removedEnvironment.end(), "CLAUDECODE"),
      claude.removedEnvironment.end());
  // An empty folder text becomes no working folder at all, not an empty path.
  EXPECT_EQ(claude.workingFolder, std::nullopt);
}

TEST(ResumeRunner, RefusesAnAgentWithoutAResumeCommandByName) {
  std::optional<ResumeRefusal> refused = checkResume(unreachable, {chat, "hello"}, "");
  // An assertion that ends the test, because the lines below dereference the refusal.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(refused->text,
            "Corvane cannot pass a message to an idle Unreachable chat: open it in its app to go "
            "on there.");
  // The same request passes once the agent has a resume command, so the 409 comes from the lack of
  // one.
  EXPECT_EQ(checkResume(scripted, {chat, "hello"}, ""), std::nullopt);
}

TEST(ResumeRunner, TheReplyIsWhatTheRunPrintsAndItsFailureNamesTheAgent) {
  test::TempDir folder;
  // Sets the variable in the test's own process. Without it the child would print "unset" even if
  // the runner removed nothing.
  test::ScopedEnvironment environment(
      std::map<std::string, std::optional<std::string>>{{"CORVANE_TEST_REMOVED", "inherited"}});
  struct Case {
    const char* script;
    std::string reply;
    std::string failure;
  };
  for (const Case& c : {
           // The child runs in the chat's folder with the agent's environment and the page's.
           Case{"printf '%s|%s|%s|' \"$CORVANE_TEST_ADDED\" \"${CORVANE_TEST_REMOVED-unset}\" "
                "\"$CORVANE_ASK_FROM_PAGE\"; pwd",
                "yes|unset|1|" + folder.path().string(), ""},
           Case{"echo partial; echo 'went wrong' >&2; exit 3", "partial",
                "Scripted ended with status 3: went wrong"},
           Case{"echo only-errors >&2", "only-errors", ""},
           Case{"true", "(no reply)", ""},
       }) {
    // Output is trimmed: the newline that pwd and echo print is not in the expected replies. Error
    // output serves as the reply when a run succeeds with nothing on standard output, and "(no
    // reply)" stands in when both are empty.
    ResumeOutcome outcome = runResume(scripted, {chat, c.script}, folder.path().string());
    EXPECT_EQ(outcome.reply, c.reply) << c.script;
    // A failed run keeps what it printed: status 3 gives the reply "partial" and a failure that
    // ends with the error output.
    EXPECT_EQ(outcome.failure, c.failure) << c.script;
  }
  // The subfolder was never created, so the failure must name the folder instead of reporting an
  // exit status.
  ResumeOutcome gone = runResume(scripted, {chat, "true"}, (folder.path() / "gone").string());
  EXPECT_EQ(gone.failure, "The chat's folder " + (folder.path() / "gone").string() +
                              " no longer exists, so Scripted cannot resume the chat there.");
}

}  // namespace
}  // namespace corvane
