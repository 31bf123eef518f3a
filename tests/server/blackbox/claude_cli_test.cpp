// The real Claude Code CLI against the fake Messages API: what the other Claude Code tests rely on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "claude_cli.h"
#include "fake_messages_api.h"
#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;

TEST(ClaudeCli, PrintModeChatRunsAToolOfflineAndWritesItsTranscript) {
  CORVANE_REQUIRE_CLAUDE_CLI();
  FakeMessagesApi api;
  ClaudeSandbox claude(api);
  claude.allowTools({"Bash(echo:*)"});
  api.enqueue(FakeReply::toolCall(
      "Bash", {{"command", "echo hi-from-tool"}, {"description", "Greet"}}, "Let me run it."));
  api.enqueue(FakeReply::text("All done."));
  std::filesystem::path folder = claude.folder("project");

  ClaudeRun run = claude.run({"-p", "--output-format", "json", "--", "please greet"}, folder);
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  json result = json::parse(run.output, nullptr, false);
  EXPECT_EQ(result.value("result", ""), "All done.") << run.output;
  std::string id = run.sessionId();
  ASSERT_EQ(id.size(), 36u) << run.output;

  // The prompt went to the fake, and the tool's output came back in the second request.
  std::vector<json> bodies = api.messageBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0]["messages"].dump().find("please greet"), std::string::npos);
  EXPECT_NE(bodies[1]["messages"].dump().find("hi-from-tool"), std::string::npos);
  EXPECT_EQ(bodies[0].value("stream", false), true);
  EXPECT_TRUE(api.refusedTunnels().empty());

  std::vector<json> lines = readJsonLines(claude.transcript(folder, id));
  std::size_t users = 0, assistants = 0;
  for (const json& line : lines) {
    std::string type = line.value("type", "");
    if (type == "user") {
      ++users;
      EXPECT_EQ(line.value("cwd", ""), folder.string());
      EXPECT_EQ(line.value("entrypoint", ""), "sdk-cli");
    }
    if (type == "assistant") ++assistants;
  }
  EXPECT_EQ(users, 2u);       // the prompt and the tool's result
  EXPECT_EQ(assistants, 3u);  // lead text, tool call, final text: one line per block
}

}  // namespace
}  // namespace corvane::test
