// A real Claude Code chat whose model starts a subagent: the conversation shows the Agent call
// with what the subagent did, read from the subagent's own transcript.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "claude_cli.h"
#include "fake_messages_api.h"
#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The subagent's requests start with the prompt its parent gives it, which holds this.
constexpr std::string_view subagentMarker = "SUBAGENT-TASK-7f3";

TEST(ClaudeSubagent, TheAgentCallShowsTheSubagentsWorkFromItsTranscript) {
  CORVANE_REQUIRE_CLAUDE_CLI();
  if (serverIsWindowsBuild()) GTEST_SKIP() << "the Claude Code CLI here is the Linux one";
  FakeMessagesApi api;
  ClaudeSandbox claude(api);
  claude.allowTools({"Bash(echo:*)"});
  fs::path folder = claude.folder("project");
  std::string marker(subagentMarker);
  api.enqueueForPrompt(marker, FakeReply::toolCall("Bash", {{"command", "echo sub-one"}}));
  api.enqueueForPrompt(marker, FakeReply::toolCall("Bash", {{"command", "echo sub-two"}}));
  api.enqueueForPrompt(marker, FakeReply::toolCall("Bash", {{"command", "echo sub-three"}}));
  api.enqueueForPrompt(marker, FakeReply::text("Subagent finished."));
  api.enqueue(FakeReply::toolCall("Agent",
                                  {{"description", "Look around"},
                                   {"prompt", marker + ": echo three times"},
                                   {"subagent_type", "general-purpose"}},
                                  "Starting a helper."));
  api.enqueue(FakeReply::text("Parent waits."));
  api.enqueue(FakeReply::text("Parent done."));
  ClaudeRun run = claude.run({"-p", "--output-format", "json", "--", "delegate please"}, folder);
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  std::string id = run.sessionId();
  ASSERT_EQ(id.size(), 36u);
  // The subagent ran as scripted: its transcript sits beside its parent's.
  fs::path subagents = claude.transcript(folder, id).replace_extension() / "subagents";
  ASSERT_TRUE(fs::is_directory(subagents)) << subagents;

  std::map<std::string, std::optional<std::string>> environment = claude.environment();
  environment["DISPLAY"] = std::nullopt;
  environment["WAYLAND_DISPLAY"] = std::nullopt;
  StartedServer server =
      startServer({.environment = environment, .workingFolder = claude.folder("server-cwd")});
  ASSERT_EQ(post(server, "/api/state",
                 R"({"state":{"savedChats":{")" + id + R"(":{}},"convo":{"chat":")" + id +
                     R"(","items":[],"note":""}}})")
                .status,
            204);
  // The server finds a saved chat's transcript by its id in the CLI's projects folder.
  json items;
  std::vector<json> agentCalls;
  waitUntil(
      [&] {
        items = json::parse(get(server, "/api/state").body)["state"]["convo"]["items"];
        agentCalls.clear();
        for (const json& item : items) {
          for (const json& tool : item.value("tools", json::array())) {
            if (tool.value("name", "") == "Agent") agentCalls.push_back(tool);
          }
        }
        return !agentCalls.empty();
      },
      30s);
  ASSERT_EQ(agentCalls.size(), 1u) << items.dump(1);
  EXPECT_EQ(agentCalls[0].value("text", ""), "Look around");
  EXPECT_EQ(agentCalls[0].value("subagent", ""), "general-purpose: 3 tool calls \u00b7 Bash")
      << items.dump(1);
  // The subagent's own calls are not the parent's.
  EXPECT_EQ(items.dump().find("sub-one"), std::string::npos) << items.dump(1);
  EXPECT_TRUE(api.refusedTunnels().empty());
}

}  // namespace
}  // namespace corvane::test
