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

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path hookBinary = CORVANE_HOOK_BINARY;
const std::vector<std::string> connectorEvents = {"SessionStart", "UserPromptSubmit",  "PreToolUse",
                                                  "PermissionRequest", "PostToolUse", "Stop",
                                                  "SessionEnd"};

json sessionIn(const StartedServer& server, const std::string& id) {
  json state = json::parse(get(server, "/api/state").body)["state"];
  for (const json& session : state["sessions"]) {
    if (session["id"] == id) return session;
  }
  return nullptr;
}

// The one live session, or null.
json onlySession(const StartedServer& server) {
  json sessions = json::parse(get(server, "/api/state").body)["state"]["sessions"];
  return sessions.size() == 1 ? sessions[0] : json();
}

// The progress reports the server passed on for a session, in order.
std::vector<json> progressOf(const StartedServer& server, const std::string& id) {
  std::vector<json> reports;
  for (const std::string& text : server.process->lines()) {
    json line = json::parse(text, nullptr, false);
    if (line.is_object() && line["op"].is_object() && line["op"]["op"] == "progress" &&
        line["op"]["from"] == id) {
      reports.push_back(line["op"]);
    }
  }
  return reports;
}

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
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream text(readFile(logDir_ / "hook.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  StartedServer server_ = startServer();
  FakeResponsesApi api_;
  TempDir logDir_;
  std::unique_ptr<CodexSandbox> codex_;
  fs::path folder_;
};

TEST_F(CodexHooks, ASessionIsLiveWorksWithItsToolTakesAMessageAtStopAndEnds) {
  // The tool call waits for the test's word, so that its "working" can be seen.
  fs::path go = folder_ / "go";
  std::string command = "for i in $(seq 200); do [ -e go ] && break; sleep 0.05; done; echo tool-ran";
  api_.enqueue(FakeResponse::shellCall(command));
  api_.enqueue(FakeResponse::message("First reply.\nWith a second line."));
  api_.enqueue(FakeResponse::message("Checked the tests too."));
  api_.hold();
  std::unique_ptr<ServerProcess> process =
      codex_->start({"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-hook-trust",
                     "Build the parser\nwith care"},
                    folder_);

  // While the model is thinking: a live, working, hooked terminal session of Codex.
  json session;
  ASSERT_TRUE(waitUntil(
      [&] {
        session = onlySession(server_);
        return session.is_object() && session["active"] == 1.0;
      },
      60s))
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
  ASSERT_TRUE(waitUntil(
      [&] {
        std::vector<json> reports = progressOf(server_, id);
        return !reports.empty() && reports.back()["step"] == "Bash";
      },
      60s))
      << testing::PrintToString(statusesOf(progressOf(server_, id)));
  json working = progressOf(server_, id).back();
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

  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "SessionStart", "UserPromptSubmit working", "PreToolUse working",
                            "PostToolUse working", "Stop: continued with queued messages working",
                            "Stop idle", "SessionEnd ended"}));
  std::vector<json> reports;
  ASSERT_TRUE(waitUntil(
      [&] {
        reports = progressOf(server_, id);
        return !reports.empty() && reports.back()["status"] == "ended";
      },
      10s));
  // Idle with the last reply, ended, and gone from the live list.
  json idle = reports[reports.size() - 2];
  EXPECT_EQ(idle["status"], "idle");
  EXPECT_EQ(idle["note"], "Checked the tests too.");
  EXPECT_TRUE(sessionIn(server_, id).is_null());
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
    CodexRun run = codex.run({"exec", "--skip-git-repo-check", "--dangerously-bypass-hook-trust",
                              "go"},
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
