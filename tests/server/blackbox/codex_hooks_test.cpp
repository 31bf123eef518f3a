// Codex CLI sessions through the connector (corvane_hook --agent codex), with the real CLI
// against the fake Responses API: the hooks in the sandbox's CODEX_HOME/hooks.json, a server
// started for the test, and what the session looks like through the server (its state and the
// progress lines it passes on). `codex exec` runs hooks it has not seen only when they are
// trusted; these runs trust them with --dangerously-bypass-hook-trust.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "codex_cli.h"
#include "fake_responses_api.h"
#include "harness.h"
#include "hooked_sessions.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path hookBinary = CORVANE_HOOK_BINARY;
const std::vector<std::string> connectorEvents = {
    "SessionStart", "UserPromptSubmit", "PreToolUse", "PermissionRequest", "PostToolUse",
    "Stop",         "SessionEnd"};

std::vector<std::string> statusesOf(const std::vector<json>& reports) {
  std::vector<std::string> statuses;
  for (const json& report : reports) statuses.push_back(report["status"]);
  return statuses;
}

class CodexHooks : public testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_CODEX_CLI();
    if (serverIsWindowsBuild()) GTEST_SKIP() << "runs the Linux connector, not the Windows server";
    post(server_, "/api/state", R"({"state":{}})");
    codex_ = std::make_unique<CodexSandbox>(api_);
    codex_->setVariable("CORVANE_LIVE_FILE", (server_.serverDir() / "live.json").string());
    codex_->setVariable("CORVANE_HOOK_LOG", (logDir_ / "hook.log").string());
    codex_->setHooks(connectorEvents, hookBinary.string() + " --agent codex");
    folder_ = codex_->folder("project");
  }
  void TearDown() override {
    if (!codex_) return;
    std::vector<std::string> stray = api_.strayRequests();
    EXPECT_TRUE(stray.empty()) << testing::PrintToString(stray);
  }
  std::vector<std::string> logLines() const { return fileLines(logDir_ / "hook.log"); }

  StartedServer server_ = startServer();
  FakeResponsesApi api_;
  TempDir logDir_;
  std::unique_ptr<CodexSandbox> codex_;
  fs::path folder_;
};

TEST_F(CodexHooks, ASessionIsLiveWorksWithItsToolTakesAMessageAtStopAndEnds) {
  // The tool call waits for the test's word, so that its "working" can be seen.
  fs::path go = folder_ / "go";
  std::string command =
      "for i in $(seq 200); do [ -e go ] && break; sleep 0.05; done; echo tool-ran";
  api_.enqueue(FakeResponse::shellCall(command));
  api_.enqueue(FakeResponse::message("First reply.\nWith a second line."));
  api_.enqueue(FakeResponse::message("Checked the tests too."));
  api_.hold();
  std::unique_ptr<ServerProcess> process =
      codex_->start({"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-hook-trust",
                     "Build the parser\nwith care"},
                    folder_);

  // While the model is thinking: a live, working, hooked terminal session of Codex.
  json session = activeSession(server_, 60s);
  ASSERT_TRUE(session.is_object())
      << get(server_, "/api/state").body << "\nlog: " << testing::PrintToString(logLines());
  std::string id = session["id"];
  EXPECT_EQ(session["client"], "codex");
  EXPECT_EQ(session["hookControlled"], true);
  EXPECT_EQ(session["isCli"], true);
  EXPECT_EQ(session["cwd"], folder_.string());
  EXPECT_EQ(session["label"], "Build the parser");
  EXPECT_EQ(session["model"], "gpt-5-codex");
  // The hook's agent is the Codex process itself.
  EXPECT_EQ(session["pid"], process->pid()) << session.dump();

  // Something to say to the working session: queued for its next Stop.
  Response queued =
      post(server_, "/api/deliver", json{{"to", id}, {"text", "Also check the tests"}}.dump());
  ASSERT_EQ(queued.status, 200) << queued.body;
  api_.release();

  // Working with the tool and its command while the command runs.
  std::vector<json> steps = reportsOnceLast(server_, id, "step", "Bash", 60s);
  ASSERT_FALSE(steps.empty()) << testing::PrintToString(statusesOf(progressOf(server_, id)));
  json working = steps.back();
  EXPECT_EQ(working["status"], "working");
  EXPECT_EQ(working["note"], "Bash: " + command);
  writeFile(go, "");

  ASSERT_EQ(process->waitForExit(120s), 0) << testing::PrintToString(process->lines());
  // The message reached the model at the first Stop, in the same turn, and only then.
  std::vector<json> bodies = api_.responseBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1]["input"].dump().find("Also check the tests"), std::string::npos);
  EXPECT_NE(bodies[2]["input"].back().dump().find("Also check the tests"), std::string::npos)
      << bodies[2]["input"].back().dump();

  EXPECT_EQ(logLines(), (std::vector<std::string>{"SessionStart", "UserPromptSubmit working",
                                                  "PreToolUse working", "PostToolUse working",
                                                  "Stop: continued with queued messages working",
                                                  "Stop idle", "SessionEnd ended"}));
  std::vector<json> reports = reportsOnceLast(server_, id, "status", "ended", 10s);
  ASSERT_GE(reports.size(), 2u);
  // Idle with the last reply, ended, and gone from the live list.
  json idle = reports[reports.size() - 2];
  EXPECT_EQ(idle["status"], "idle");
  EXPECT_EQ(idle["note"], "Checked the tests too.");
  EXPECT_TRUE(onlySession(server_).is_null());

  // Its conversation, from the rollout the hooks named: the prompt, the command folded into a
  // work item, the replies and the handed-over message once; no internal records.
  ASSERT_EQ(post(server_, "/api/state",
                 json{{"state", {{"convo", {{"chat", id}, {"items", json::array()}}}}}}.dump())
                .status,
            204);
  json items = json::parse(get(server_, "/api/state").body)["state"]["convo"]["items"];
  std::string shown;
  for (const json& item : items) {
    shown += item.value("kind", "?") + ":";
    if (item.contains("tools")) {
      for (const json& tool : item["tools"]) shown += tool.value("text", "") + ";";
    } else {
      shown += item.value("text", "");
    }
    shown += "\n";
  }
  EXPECT_NE(shown.find("user:Build the parser\nwith care\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("work:" + command + ";"), std::string::npos) << shown;
  EXPECT_NE(shown.find("text:First reply.\nWith a second line.\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("text:Checked the tests too.\n"), std::string::npos) << shown;
  std::size_t handed = shown.find("Also check the tests");
  EXPECT_NE(handed, std::string::npos) << shown;
  EXPECT_EQ(shown.find("Also check the tests", handed + 1), std::string::npos) << shown;
}

// The interactive CLI (under a pseudo-terminal, by `script`) asks to run a command outside its
// read-only sandbox: PermissionRequest holds the ask on the server, the page answers it, and the
// CLI does what the answer says. (The TUI's own side requests, a models list and an MCP endpoint,
// end at the fake's proxy; they are not checked here.)
TEST_F(CodexHooks, APermissionRequestIsAnsweredFromThePage) {
  CORVANE_REQUIRE_SCRIPT();
  struct Case {
    json answer;
    bool runs;               // whether the command ran
    std::string modelReads;  // in the call's output the model gets
  };
  const Case cases[] = {
      {{{"decision", "allow"}}, true, ""},
      {{{"decision", "deny"}, {"message", "Use the scratch folder instead."}},
       false,
       "Use the scratch folder instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    FakeResponsesApi api;
    CodexSandbox codex(api);
    codex.setVariable("CORVANE_LIVE_FILE", (server_.serverDir() / "live.json").string());
    codex.setVariable("CORVANE_HOOK_LOG", (logDir_ / "hook.log").string());
    codex.setHooks(connectorEvents, hookBinary.string() + " --agent codex");
    fs::path folder = codex.folder("project");
    codex.addConfig("[projects." + json(folder.string()).dump() + "]\ntrust_level = \"trusted\"");
    fs::path made = folder / "made-by-the-tool";
    api.enqueue(
        FakeResponse::functionCall("exec_command", {{"cmd", "touch " + made.string()},
                                                    {"sandbox_permissions", "require_escalated"},
                                                    {"justification", "May I create the file?"}}));
    api.setDefaultReply(FakeResponse::message("Finished."));
    ServerProcess terminal(terminalCommand(
        "codex --dangerously-bypass-hook-trust -a on-request -s read-only 'make the file'",
        codex.environment(), folder));
    json ask;
    std::string id;
    ASSERT_TRUE(waitUntil(
        [&] {
          json session = onlySession(server_);
          if (!session.is_object() || !session.contains("ask")) return false;
          id = session["id"];
          ask = session["ask"];
          return true;
        },
        60s))
        << get(server_, "/api/state").body;
    json session = onlySession(server_);
    EXPECT_EQ(session["client"], "codex");
    // The session's process is the Codex CLI under the terminal, not a shell between.
    ASSERT_TRUE(session["pid"].is_number()) << session.dump();
    EXPECT_EQ(readFile("/proc/" + std::to_string(session["pid"].get<long>()) + "/comm"), "codex\n");
    EXPECT_EQ(ask["kind"], "permission");
    EXPECT_EQ(ask["tool"], "Bash");
    EXPECT_EQ(ask["input"]["command"], "touch " + made.string()) << ask.dump();
    EXPECT_EQ(ask["input"]["description"], "May I create the file?") << ask.dump();
    EXPECT_EQ(ask["summary"], "Bash: touch " + made.string());
    EXPECT_EQ(progressOf(server_, id).back()["status"], "needs-input");

    json answer = c.answer;
    answer["id"] = id;
    answer["ask"] = ask["id"];
    Response answered = post(server_, "/api/answer", answer.dump());
    ASSERT_EQ(answered.status, 200) << answered.body;
    // The call's output reaches the model in the turn's next request (the TUI also asks the
    // model for a title on the side).
    json output;
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const json& body : api.responseBodies()) {
            const json& last = body["input"].back();
            if (last.value("type", "") == "function_call_output") output = last;
          }
          return output.is_object();
        },
        60s))
        << readFile(logDir_ / "hook.log");
    EXPECT_EQ(fs::exists(made), c.runs);
    if (!c.modelReads.empty()) {
      EXPECT_NE(output.dump().find(c.modelReads), std::string::npos) << output.dump();
    }
    // The ask is over on the server.
    EXPECT_TRUE(waitUntil([&] { return !onlySession(server_).contains("ask"); }, 10s));
    // The next case starts with no live session.
    post(server_, "/api/progress", json{{"from", id}, {"status", "ended"}}.dump());
  }
}

TEST_F(CodexHooks, WithoutARunningServerTheCliRunsAsBefore) {
  auto runOnce = [&](bool hooks) {
    FakeResponsesApi api;
    CodexSandbox codex(api);
    if (hooks) {
      codex.setVariable("CORVANE_LIVE_FILE", (logDir_ / "no-such-live.json").string());
      codex.setHooks(connectorEvents, hookBinary.string() + " --agent codex");
    }
    api.enqueue(FakeResponse::shellCall("echo unaffected"));
    api.enqueue(FakeResponse::message("Same answer."));
    auto start = std::chrono::steady_clock::now();
    CodexRun run =
        codex.run({"exec", "--skip-git-repo-check", "--dangerously-bypass-hook-trust", "go"},
                  codex.folder("project"));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exitStatus, 0) << testing::PrintToString(run.output);
    return std::make_pair(run.output, took);
  };
  auto [plain, plainTook] = runOnce(false);
  auto [hooked, hookedTook] = runOnce(true);
  EXPECT_EQ(hooked, plain);
  // Six hook runs that find no server: milliseconds each, never more than the connector's bound.
  EXPECT_LT(hookedTook, plainTook + 6 * 1s + 2s);
}

}  // namespace
}  // namespace corvane::test
