// `corvane.mjs hooks install --agent codex|gemini` with the real CLIs: after install into the
// sandbox's configuration, the CLI itself runs the installed command on its events (a recorder
// stands in for corvane_hook in R/app/bin, so the command line is exactly what install wrote),
// Codex without any bypass of its hook trust, Gemini's Notification in an interactive session
// under script(1); a second install changes nothing; uninstall gives every file back byte for
// byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "codex_cli.h"
#include "fake_gemini_api.h"
#include "fake_responses_api.h"
#include "gemini_cli.h"
#include "harness.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An install folder R whose connector records each run: the arguments to <log>/<n>.args, then
// the payload to <log>/<n>.json, renamed into place once whole (a test may look meanwhile).
class RecordingInstall {
 public:
  RecordingInstall() {
    fs::create_directories(dir_ / "R" / "app" / "bin");
    fs::create_directories(log());
    writeScript(dir_ / "R" / "app" / "bin" / "corvane_hook",
                "#!/bin/sh\nf=$(mktemp '" + log().string() +
                    "/XXXXXXXX')\necho \"$*\" > \"$f.args\"\ncat > \"$f.part\"\n"
                    "mv \"$f.part\" \"$f.json\"\n");
  }
  fs::path root() const { return dir_ / "R"; }
  fs::path log() const { return dir_ / "log"; }

  // Runs `node corvane.mjs hooks <arguments> --root R` with the CLI sandbox's environment; gives
  // the exit status and what it printed.
  std::pair<std::optional<int>, std::string> hooks(
      std::vector<std::string> arguments,
      const std::map<std::string, std::optional<std::string>>& environment) const {
    arguments.insert(arguments.begin(), {"node", CORVANE_CONTROLLER_SCRIPT, "hooks"});
    arguments.insert(arguments.end(), {"--root", root().string()});
    ServerProcess process(
        {.environment = environment, .program = "/usr/bin/env", .arguments = arguments});
    std::optional<int> status = process.waitForExit(60s);
    std::string text;
    for (const std::string& line : process.lines()) text += line + "\n";
    return {status, text};
  }

  // The events the recorder saw (hook_event_name), each with the arguments it was run with.
  std::vector<std::pair<std::string, std::string>> runs() const {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry : fs::directory_iterator(log())) {
      if (entry.path().extension() != ".json") continue;
      json payload = json::parse(readFile(entry.path()), nullptr, false);
      std::string arguments = readFile(fs::path(entry.path()).replace_extension(".args"));
      if (!arguments.empty() && arguments.back() == '\n') arguments.pop_back();
      found.emplace_back(payload.is_object() ? payload.value("hook_event_name", "?") : "?",
                         arguments);
    }
    return found;
  }
  std::set<std::string> events(std::string_view arguments) const {
    std::set<std::string> names;
    for (const auto& [event, args] : runs()) {
      EXPECT_EQ(args, arguments) << event;
      names.insert(event);
    }
    return names;
  }

 private:
  TempDir dir_;
};

// The bytes of files, by path, to compare before and after (an absent file as nullopt).
std::map<fs::path, std::optional<std::string>> snapshot(const std::vector<fs::path>& files) {
  std::map<fs::path, std::optional<std::string>> bytes;
  for (const fs::path& file : files) {
    bytes[file] = fs::exists(file) ? std::optional(readFile(file)) : std::nullopt;
  }
  return bytes;
}

// `command` as a person types it in a terminal (under script(1), in `folder`), until `done` holds
// or the bound passes; the program is ended when this returns. False when there is no script(1).
bool inTerminal(const std::string& command,
                std::map<std::string, std::optional<std::string>> environment,
                const fs::path& folder, const std::function<bool()>& done) {
  if (!fs::exists(scriptProgram)) {
    if (ciIsSet()) ADD_FAILURE() << "/usr/bin/script (util-linux) is not installed";
    return false;
  }
  ServerProcess process(
      terminalCommand(command, std::move(environment), folder, folder / "typescript"));
  bool happened = waitUntil(done, 60s);
  if (!happened) {
    std::string screen = readFile(folder / "typescript");
    ADD_FAILURE() << "the terminal showed: "
                  << screen.substr(screen.size() > 6000 ? screen.size() - 6000 : 0);
  }
  return happened;
}

class AgentHooksInstall : public testing::Test {
 protected:
  void SetUp() override {
    if (serverIsWindowsBuild())
      GTEST_SKIP() << "installs for the Linux CLIs, not the Windows server";
  }
};

TEST_F(AgentHooksInstall, CodexRunsTheInstalledHooksOnItsEventsOnceInstallHasRecordedItsTrust) {
  CORVANE_REQUIRE_CODEX_CLI();
  FakeResponsesApi api;
  CodexSandbox codex(api);
  RecordingInstall install;
  fs::path folder = codex.folder("project");
  // A user's own hook, never trusted: install's trust step is for Corvane's entries alone.
  fs::path userHookRan = codex.folder("user-hook") / "ran";
  fs::path hooksFile = codex.codexHome() / "hooks.json";
  writeFile(hooksFile,
            "{\"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"touch '" +
                userHookRan.string() + "'\"}]}]}}\n");
  fs::path configFile = codex.codexHome() / "config.toml";
  auto before = snapshot({hooksFile, configFile});

  auto [status, output] = install.hooks({"install", "--agent", "codex"}, codex.environment());
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("Codex trusts them"), std::string::npos) << output;
  auto installed = snapshot({hooksFile, configFile});
  auto [again, againOutput] = install.hooks({"install", "--agent", "codex"}, codex.environment());
  EXPECT_EQ(again, 0) << againOutput;
  EXPECT_NE(againOutput.find("already installed"), std::string::npos) << againOutput;
  auto [statusCode, statusOutput] =
      install.hooks({"status", "--agent", "codex"}, codex.environment());
  EXPECT_EQ(statusCode, 0) << statusOutput;
  EXPECT_NE(statusOutput.find("Codex trust: trusted"), std::string::npos) << statusOutput;

  api.enqueue(FakeResponse::shellCall("echo hi-from-tool"));
  api.enqueue(FakeResponse::message("Done."));
  CodexRun run = codex.run({"exec", "--json", "--skip-git-repo-check", "please greet"}, folder);
  ASSERT_EQ(run.exitStatus, 0) << testing::PrintToString(run.output);
  EXPECT_EQ(install.events("--agent codex"),
            (std::set<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse",
                                   "Stop", "SessionEnd"}));
  EXPECT_FALSE(fs::exists(userHookRan)) << "the user's untrusted hook ran";
  // Codex has nothing to say about the entries (it reports a bound it cuts as an error item).
  for (const json& event : run.events()) {
    if (event.value("type", "") != "item.completed" || event["item"].value("type", "") != "error")
      continue;
    EXPECT_EQ(event["item"].value("message", "").find("hooks.json"), std::string::npos)
        << event.dump();
  }

  EXPECT_EQ(snapshot({hooksFile, configFile}), installed) << "the second install changed nothing";

  auto [removed, removedOutput] =
      install.hooks({"uninstall", "--agent", "codex"}, codex.environment());
  ASSERT_EQ(removed, 0) << removedOutput;
  EXPECT_EQ(snapshot({hooksFile, configFile}), before) << removedOutput;
  EXPECT_TRUE(api.strayRequests().empty()) << testing::PrintToString(api.strayRequests());
}

// Codex changed config.toml after install (its TUI notes things there): uninstall cannot give the
// old bytes back, so Codex's app server takes out Corvane's trust records alone.
TEST_F(AgentHooksInstall, CodexTrustGoesAloneWhenConfigChangedSinceInstall) {
  CORVANE_REQUIRE_CODEX_CLI();
  FakeResponsesApi api;
  CodexSandbox codex(api);
  RecordingInstall install;
  fs::path configFile = codex.codexHome() / "config.toml";
  std::string original = readFile(configFile);
  auto [status, output] = install.hooks({"install", "--agent", "codex"}, codex.environment());
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(readFile(configFile).find("trusted_hash"), std::string::npos);
  codex.addConfig("[tui]\nscreen_reader_detection_done = true");

  auto [removed, removedOutput] =
      install.hooks({"uninstall", "--agent", "codex"}, codex.environment());
  ASSERT_EQ(removed, 0) << removedOutput;
  EXPECT_NE(removedOutput.find("Codex's trust in them"), std::string::npos) << removedOutput;
  std::string after = readFile(configFile);
  EXPECT_TRUE(after.starts_with(original)) << after;
  EXPECT_EQ(after.find("trusted_hash"), std::string::npos) << after;
  EXPECT_NE(after.find("screen_reader_detection_done = true"), std::string::npos) << after;
  EXPECT_FALSE(fs::exists(codex.codexHome() / "hooks.json")) << "install created it";
  auto [state, stateOutput] = install.hooks({"status", "--agent", "codex"}, codex.environment());
  EXPECT_EQ(state, 1) << stateOutput;
  EXPECT_NE(stateOutput.find("Codex CLI hooks: not installed"), std::string::npos) << stateOutput;
}

TEST_F(AgentHooksInstall, GeminiRunsTheInstalledHooksOnItsEvents) {
  CORVANE_REQUIRE_GEMINI_CLI();
  FakeGeminiApi api;
  GeminiSandbox gemini(api);
  RecordingInstall install;
  fs::path folder = gemini.folder("project");
  fs::path settingsFile = gemini.geminiDir() / "settings.json";
  auto before = snapshot({settingsFile});

  auto [status, output] = install.hooks({"install", "--agent", "gemini"}, gemini.environment());
  ASSERT_EQ(status, 0) << output;
  auto installed = snapshot({settingsFile});
  auto [again, againOutput] = install.hooks({"install", "--agent", "gemini"}, gemini.environment());
  EXPECT_NE(againOutput.find("already installed"), std::string::npos) << againOutput;

  api.enqueue(GeminiReply::functionCall("run_shell_command", {{"command", "echo hi-from-tool"}}));
  api.enqueue(GeminiReply::text("Done."));
  GeminiRun run = gemini.run({"-p", "please greet", "-o", "stream-json", "--yolo"}, folder);
  ASSERT_EQ(run.exitStatus, 0) << run.text();
  EXPECT_EQ(install.events("--agent gemini"),
            (std::set<std::string>{"SessionStart", "BeforeAgent", "BeforeTool", "AfterTool",
                                   "AfterAgent", "SessionEnd"}));
  EXPECT_EQ(snapshot({settingsFile}), installed);

  // Interactive, a tool that waits for the person's permission: the Notification entry runs.
  api.enqueue(GeminiReply::functionCall(
      "run_shell_command", {{"command", "echo hi > out.txt"}, {"description", "Write"}}));
  EXPECT_TRUE(inTerminal("gemini -i 'please write'", gemini.environment(), folder, [&] {
    return install.events("--agent gemini").contains("Notification");
  })) << "no Notification";

  auto [removed, removedOutput] =
      install.hooks({"uninstall", "--agent", "gemini"}, gemini.environment());
  ASSERT_EQ(removed, 0) << removedOutput;
  EXPECT_EQ(snapshot({settingsFile}), before) << removedOutput;
  EXPECT_TRUE(api.refusedTunnels().empty());
}

}  // namespace
}  // namespace corvane::test
