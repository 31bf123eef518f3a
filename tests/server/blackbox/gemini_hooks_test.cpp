// Gemini CLI sessions through the connector (corvane_hook --agent gemini), with the real CLI
// against the fake Gemini API: the hooks in the sandbox's ~/.gemini/settings.json, a server
// started for the test, and what the session looks like through the server (its state and the
// progress lines it passes on).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_gemini_api.h"
#include "gemini_cli.h"
#include "harness.h"
#include "hooked_sessions.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path hookBinary = CORVANE_HOOK_BINARY;

std::map<std::string, std::string> connectorHooks() {
  std::map<std::string, std::string> hooks;
  for (const char* event : {"SessionStart", "SessionEnd", "BeforeAgent", "AfterAgent", "BeforeTool",
                            "AfterTool", "Notification"}) {
    hooks[event] = hookBinary.string() + " --agent gemini";
  }
  return hooks;
}

// Whether `pid` is `ancestor` or one of its descendants.
bool descendsFrom(long pid, long ancestor) {
  for (int step = 0; step < 8 && pid > 1; ++step) {
    if (pid == ancestor) return true;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    pid = std::stol(stat.substr(stat.find(' ', close + 2) + 1));
  }
  return false;
}

class GeminiHooks : public testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_GEMINI_CLI();
    if (serverIsWindowsBuild()) GTEST_SKIP() << "runs the Linux connector, not the Windows server";
    post(server_, "/api/state", R"({"state":{}})");
    gemini_.setVariable("CORVANE_LIVE_FILE", (server_.serverDir() / "live.json").string());
    gemini_.setVariable("CORVANE_HOOK_LOG", (logDir_ / "hook.log").string());
    gemini_.setHooks(connectorHooks());
  }
  std::vector<std::string> logLines() const { return fileLines(logDir_ / "hook.log"); }

  StartedServer server_ = startServer();
  FakeGeminiApi api_;
  GeminiSandbox gemini_{api_};
  TempDir logDir_;
  fs::path folder_ = gemini_.folder("project");
};

TEST_F(GeminiHooks, ASessionIsLiveWorksWithItsToolTakesAMessageAtAfterAgentAndEnds) {
  // The tool call waits for the test's word, so that its "working" can be seen.
  std::string command =
      "for i in $(seq 200); do [ -e go ] && break; sleep 0.05; done; echo tool-ran";
  api_.enqueue(GeminiReply::functionCall("run_shell_command",
                                         {{"command", command}, {"description", "Wait"}}));
  api_.enqueue(GeminiReply::text("First reply.\nAll done."));
  api_.enqueue(GeminiReply::text("Checked the tests too."));
  api_.hold();
  std::unique_ptr<ServerProcess> process =
      gemini_.start({"-p", "Build the parser\nwith care", "-o", "stream-json", "--yolo"}, folder_);

  json session = activeSession(server_, 60s);
  ASSERT_TRUE(session.is_object())
      << get(server_, "/api/state").body << "\nlog: " << testing::PrintToString(logLines());
  std::string id = session["id"];
  EXPECT_EQ(session["client"], "gemini");
  EXPECT_EQ(session["hookControlled"], true);
  EXPECT_EQ(session["isCli"], true);
  EXPECT_EQ(session["cwd"], folder_.string());
  EXPECT_EQ(session["label"], "Build the parser");
  // The hook's agent is the CLI's process, or the process it runs the session in.
  ASSERT_TRUE(session["pid"].is_number()) << session.dump();
  EXPECT_TRUE(descendsFrom(session["pid"].get<long>(), process->pid())) << session.dump();

  Response queued =
      post(server_, "/api/deliver", json{{"to", id}, {"text", "Also check the tests"}}.dump());
  ASSERT_EQ(queued.status, 200) << queued.body;
  api_.release();

  std::vector<json> steps = reportsOnceLast(server_, id, "step", "run_shell_command", 60s);
  ASSERT_FALSE(steps.empty()) << testing::PrintToString(logLines());
  json working = steps.back();
  EXPECT_EQ(working["status"], "working");
  EXPECT_EQ(working["note"], "run_shell_command: " + command);
  writeFile(folder_ / "go", "");

  ASSERT_EQ(process->waitForExit(120s), 0) << testing::PrintToString(process->lines());
  // Gemini reads the hooks' standard output as JSON: the stream stays whole.
  for (const std::string& line : process->lines()) {
    EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << line;
  }
  // The message went to the model as the next prompt, after the first turn, once.
  std::vector<json> bodies = api_.conversationBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1]["contents"].dump().find("Also check the tests"), std::string::npos);
  EXPECT_EQ(bodies[2]["contents"].back()["parts"][0].value("text", ""), "Also check the tests")
      << bodies[2]["contents"].back().dump();

  EXPECT_EQ(logLines(),
            (std::vector<std::string>{
                "SessionStart", "BeforeAgent working", "BeforeTool working", "AfterTool working",
                "AfterAgent: continued with queued messages working", "BeforeAgent working",
                "AfterAgent idle", "SessionEnd ended"}));
  std::vector<json> reports = reportsOnceLast(server_, id, "status", "ended", 10s);
  ASSERT_GE(reports.size(), 2u);
  json idle = reports[reports.size() - 2];
  EXPECT_EQ(idle["status"], "idle");
  EXPECT_EQ(idle["note"], "Checked the tests too.");
  EXPECT_TRUE(onlySession(server_).is_null());
}

TEST_F(GeminiHooks, WithoutARunningServerTheCliRunsAsBefore) {
  auto runOnce = [&](bool hooks) {
    FakeGeminiApi api;
    GeminiSandbox gemini(api);
    if (hooks) {
      gemini.setVariable("CORVANE_LIVE_FILE", (logDir_ / "no-such-live.json").string());
      gemini.setHooks(connectorHooks());
    }
    api.enqueue(GeminiReply::functionCall("run_shell_command", {{"command", "echo unaffected"}}));
    api.enqueue(GeminiReply::text("Same answer."));
    auto start = std::chrono::steady_clock::now();
    GeminiRun run = gemini.run({"-p", "go", "--yolo"}, gemini.folder("project"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exitStatus, 0) << run.text();
    return std::make_pair(run.output, took);
  };
  auto [plain, plainTook] = runOnce(false);
  auto [hooked, hookedTook] = runOnce(true);
  EXPECT_EQ(hooked, plain);
  EXPECT_LT(hookedTook, plainTook + 6 * 1s + 2s);
}

// An interactive session waiting for the person to allow a shell command: needs input, with the
// command.
TEST_F(GeminiHooks, APermissionPromptReportsNeedsInputWithTheCommand) {
  CORVANE_REQUIRE_SCRIPT();
  api_.enqueue(GeminiReply::functionCall(
      "run_shell_command", {{"command", "echo hi > out.txt"}, {"description", "Write"}}));
  ServerProcess process(
      terminalCommand("gemini -i 'please write'", gemini_.environment(), folder_));
  std::string id;
  ASSERT_TRUE(waitUntil(
      [&] {
        json session = onlySession(server_);
        if (!session.is_object()) return false;
        id = session["id"];
        std::vector<json> reports = progressOf(server_, id);
        return !reports.empty() && reports.back()["status"] == "needs-input";
      },
      60s))
      << testing::PrintToString(logLines());
  json asked = progressOf(server_, id).back();
  EXPECT_EQ(asked["step"], "ToolPermission");
  EXPECT_EQ(asked["note"], "Confirm Shell Command: echo hi > out.txt");
  EXPECT_EQ(onlySession(server_)["active"], 1.0);
  EXPECT_FALSE(fs::exists(folder_ / "out.txt"));
}

}  // namespace
}  // namespace corvane::test
