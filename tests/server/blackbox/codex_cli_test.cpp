// The real Codex CLI against the fake Responses API: what the other Codex tests rely on (the
// requests it sends, the rollout file it writes, headless resume).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "claude_cli.h"
#include "codex_cli.h"
#include "fake_responses_api.h"
#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;

// The rollout lines of one type (and payload type, when given).
std::vector<json> linesOf(const std::vector<json>& lines, std::string_view type,
                          std::string_view payloadType = "") {
  std::vector<json> found;
  for (const json& line : lines) {
    if (line.value("type", "") != type) continue;
    if (!payloadType.empty() && line["payload"].value("type", "") != payloadType) continue;
    found.push_back(line);
  }
  return found;
}

// The texts of the rollout's response_item messages of one role.
std::vector<std::string> messageTexts(const std::vector<json>& lines, std::string_view role) {
  std::vector<std::string> texts;
  for (const json& line : linesOf(lines, "response_item", "message")) {
    if (line["payload"].value("role", "") != role) continue;
    for (const json& part : line["payload"]["content"]) texts.push_back(part.value("text", ""));
  }
  return texts;
}

class CodexCli : public testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_CODEX_CLI();
    codex_ = std::make_unique<CodexSandbox>(api_);
    folder_ = codex_->folder("project");
  }
  void TearDown() override {
    // Nothing tried to go past the fake: no tunnel, no other path.
    std::vector<std::string> stray = api_.strayRequests();
    EXPECT_TRUE(stray.empty()) << testing::PrintToString(stray);
  }
  CodexRun exec(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"exec", "--json", "--skip-git-repo-check"});
    return codex_->run(arguments, folder_);
  }

  FakeResponsesApi api_;
  std::unique_ptr<CodexSandbox> codex_;
  std::filesystem::path folder_;
};

TEST_F(CodexCli, ExecRunsAShellCallOfflineAndWritesItsRollout) {
  api_.enqueue(FakeResponse::shellCall("echo hi-from-tool", "Let me run it."));
  api_.enqueue(FakeResponse::message("All done."));

  CodexRun run = exec({"please greet"});
  ASSERT_EQ(run.exitStatus, 0) << testing::PrintToString(run.output);
  std::string id = run.threadId();
  ASSERT_EQ(id.size(), 36u) << testing::PrintToString(run.output);

  // The prompt went to the fake, streamed, and the command's output came back in the second
  // request as the call's output.
  std::vector<json> bodies = api_.responseBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].value("stream", false), true);
  EXPECT_NE(bodies[0]["input"].dump().find("please greet"), std::string::npos);
  const json& last = bodies[1]["input"].back();
  EXPECT_EQ(last.value("type", ""), "function_call_output");
  EXPECT_NE(last.value("output", "").find("hi-from-tool"), std::string::npos);

  // exec --json: the command and the reply as events.
  bool commandSeen = false, replySeen = false;
  for (const json& event : run.events()) {
    if (event.value("type", "") != "item.completed") continue;
    const json& item = event["item"];
    if (item.value("type", "") == "command_execution") {
      commandSeen = true;
      EXPECT_EQ(item.value("aggregated_output", ""), "hi-from-tool\n");
      EXPECT_EQ(item.value("exit_code", -1), 0);
    }
    if (item.value("type", "") == "agent_message")
      replySeen = item.value("text", "") == "All done.";
  }
  EXPECT_TRUE(commandSeen && replySeen) << testing::PrintToString(run.output);

  std::optional<std::filesystem::path> path = codex_->rollout(id);
  ASSERT_TRUE(path) << "no rollout for " << id << " under " << codex_->codexHome();
  std::vector<json> lines = readJsonLines(*path);
  ASSERT_FALSE(lines.empty());
  // Every line: {timestamp, ordinal, type, payload}, ordinals counting up from 0.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i]["timestamp"].is_string()) << lines[i].dump();
    EXPECT_EQ(lines[i].value("ordinal", -1), static_cast<int>(i)) << lines[i].dump();
    EXPECT_TRUE(lines[i]["payload"].is_object()) << lines[i].dump();
  }
  const json& meta = lines.front();
  EXPECT_EQ(meta.value("type", ""), "session_meta");
  EXPECT_EQ(meta["payload"].value("id", ""), id);
  EXPECT_EQ(meta["payload"].value("cwd", ""), folder_.string());

  // The prompt (after Codex's own context messages), the lead text, the reply.
  std::vector<std::string> users = messageTexts(lines, "user");
  ASSERT_FALSE(users.empty());
  EXPECT_EQ(users.back(), "please greet");
  EXPECT_EQ(messageTexts(lines, "assistant"),
            (std::vector<std::string>{"Let me run it.", "All done."}));

  // The call and its output, joined by call_id.
  std::vector<json> calls = linesOf(lines, "response_item", "function_call");
  std::vector<json> outputs = linesOf(lines, "response_item", "function_call_output");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(outputs.size(), 1u);
  const json& call = calls[0]["payload"];
  EXPECT_EQ(call.value("name", ""), "exec_command");
  EXPECT_EQ(json::parse(call.value("arguments", "{}")).value("cmd", ""), "echo hi-from-tool");
  EXPECT_EQ(outputs[0]["payload"].value("call_id", ""), call.value("call_id", "?"));
  EXPECT_NE(outputs[0]["payload"].value("output", "").find("hi-from-tool"), std::string::npos);

  // The command as Codex ran it, in the item_completed event.
  bool commandItem = false;
  for (const json& line : linesOf(lines, "event_msg", "item_completed")) {
    const json& item = line["payload"]["item"];
    if (item.value("type", "") != "CommandExecution") continue;
    commandItem = true;
    EXPECT_EQ(item.value("id", ""), call.value("call_id", "?"));
    EXPECT_EQ(item["command"], json({"/bin/bash", "-lc", "echo hi-from-tool"}));
    EXPECT_EQ(item.value("exit_code", -1), 0);
  }
  EXPECT_TRUE(commandItem);

  // The turn's frame and the internal records a reader leaves out.
  EXPECT_EQ(linesOf(lines, "event_msg", "task_started").size(), 1u);
  std::vector<json> complete = linesOf(lines, "event_msg", "task_complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["payload"].value("last_agent_message", ""), "All done.");
  EXPECT_FALSE(linesOf(lines, "turn_context").empty());
  EXPECT_FALSE(linesOf(lines, "world_state").empty());
  EXPECT_FALSE(linesOf(lines, "token_usage_record").empty());
  EXPECT_FALSE(linesOf(lines, "event_msg", "token_count").empty());
}

TEST_F(CodexCli, ExecResumeContinuesTheThreadHeadlessInItsRollout) {
  CodexRun first = exec({"first question"});
  ASSERT_EQ(first.exitStatus, 0) << testing::PrintToString(first.output);
  std::string id = first.threadId();
  ASSERT_FALSE(id.empty());
  api_.enqueue(FakeResponse::message("Second answer."));

  // Resumed from another folder with -C naming the chat's own, and a model chosen by flag.
  std::filesystem::path elsewhere = codex_->folder("elsewhere");
  CodexRun second = codex_->run({"exec", "--json", "--skip-git-repo-check", "-C", folder_.string(),
                                 "-m", "gpt-5-resumed", "resume", id, "second question"},
                                elsewhere);
  ASSERT_EQ(second.exitStatus, 0) << testing::PrintToString(second.output);
  EXPECT_EQ(second.threadId(), id);

  std::vector<json> bodies = api_.responseBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The history came along, and the new model was asked.
  EXPECT_NE(bodies[1]["input"].dump().find("first question"), std::string::npos);
  EXPECT_NE(bodies[1]["input"].dump().find("second question"), std::string::npos);
  EXPECT_EQ(bodies[1].value("model", ""), "gpt-5-resumed");

  std::optional<std::filesystem::path> path = codex_->rollout(id);
  ASSERT_TRUE(path);
  std::vector<json> lines = readJsonLines(*path);
  std::vector<std::string> users = messageTexts(lines, "user");
  EXPECT_EQ(std::count(users.begin(), users.end(), "first question"), 1);
  EXPECT_EQ(std::count(users.begin(), users.end(), "second question"), 1);
  EXPECT_EQ(messageTexts(lines, "assistant").back(), "Second answer.");
  EXPECT_EQ(linesOf(lines, "event_msg", "task_complete").size(), 2u);
  // Both turns ran in the chat's folder.
  std::vector<json> contexts = linesOf(lines, "turn_context");
  ASSERT_EQ(contexts.size(), 2u);
  for (const json& context : contexts)
    EXPECT_EQ(context["payload"].value("cwd", ""), folder_.string());
}

}  // namespace
}  // namespace corvane::test
