// The real Codex CLI against the fake Responses API: what the other Codex tests rely on (the
// requests it sends, the rollout file it writes, headless resume).
#include <gtest/gtest.h>

#include <algorithm>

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

// A hook that records each payload (and the pid of the process that ran it) in `log`, named by a
// counter and its event, and blocks the first Stop with a reason.
std::string recordingHooks(const std::filesystem::path& script, const std::filesystem::path& log) {
  writeScript(script,
              "n=$(ls '" + log.string() +
                  "' | wc -l)\n"
                  "f='" +
                  log.string() +
                  "'/$(printf %03d \"$n\")-$1.json\n"
                  "cat > \"$f\"\necho \"$PPID\" > \"$f.ppid\"\n"
                  "if [ \"$1\" = Stop ] && grep -q '\"stop_hook_active\":false' \"$f\"; then\n"
                  "  echo '{\"decision\":\"block\",\"reason\":\"Please also say bye.\"}'\n"
                  "fi\n");
  json hooks = json::object();
  for (const char* event :
       {"SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "Stop", "SessionEnd"}) {
    hooks[event] = json::array(
        {{{"hooks",
           json::array({{{"type", "command"}, {"command", script.string() + " " + event}}})}}});
  }
  return json{{"hooks", hooks}}.dump(1);
}

// The recorded payloads in the order the hooks ran, with their event names.
std::vector<std::pair<std::string, json>> recordedPayloads(const std::filesystem::path& log) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(log)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::pair<std::string, json>> payloads;
  for (const auto& file : files) {
    std::string stem = file.stem().string();
    payloads.emplace_back(stem.substr(stem.find('-') + 1),
                          json::parse(readFile(file), nullptr, false));
  }
  return payloads;
}

TEST_F(CodexCli, HooksGiveTheirPayloadsAndAStopHookContinuesTheTurnWithItsReason) {
  std::filesystem::path log = codex_->folder("hook-log");
  writeFile(codex_->codexHome() / "hooks.json",
            recordingHooks(codex_->folder("hook-bin") / "record", log));

  // Hooks Codex has not seen are not run by exec until trusted, and nothing says so.
  CodexRun untrusted = exec({"say hi"});
  ASSERT_EQ(untrusted.exitStatus, 0) << testing::PrintToString(untrusted.output);
  EXPECT_TRUE(recordedPayloads(log).empty());

  api_.enqueue(FakeResponse::shellCall("echo hi-from-tool"));
  api_.enqueue(FakeResponse::message("First reply."));
  api_.enqueue(FakeResponse::message("Bye."));
  std::unique_ptr<ServerProcess> process =
      codex_->start({"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-hook-trust",
                     "please greet"},
                    folder_);
  ASSERT_EQ(process->waitForExit(std::chrono::seconds(120)), 0);
  CodexRun run{0, process->lines()};
  std::string id = run.threadId();
  std::optional<std::filesystem::path> rollout = codex_->rollout(id);
  ASSERT_TRUE(rollout);

  std::vector<json> lines = readJsonLines(*rollout);
  std::vector<json> calls = linesOf(lines, "response_item", "function_call");
  ASSERT_EQ(calls.size(), 1u);
  std::string callId = calls[0]["payload"].value("call_id", "?");

  std::vector<std::pair<std::string, json>> payloads = recordedPayloads(log);
  std::vector<std::string> events;
  for (const auto& [event, payload] : payloads) events.push_back(event);
  ASSERT_EQ(events, (std::vector<std::string>{"SessionStart", "UserPromptSubmit", "PreToolUse",
                                              "PostToolUse", "Stop", "Stop", "SessionEnd"}));
  for (const auto& [event, payload] : payloads) {
    EXPECT_EQ(payload.value("hook_event_name", ""), event);
    EXPECT_EQ(payload.value("session_id", ""), id);
    EXPECT_EQ(payload.value("cwd", ""), folder_.string());
    EXPECT_EQ(payload.value("transcript_path", ""), rollout->string());
    if (event != "SessionEnd") {
      EXPECT_EQ(payload.value("model", ""), "gpt-5-codex");
    }
    if (event != "SessionStart" && event != "SessionEnd") {
      EXPECT_TRUE(payload["turn_id"].is_string()) << payload.dump();
    }
  }
  // The hooks run as children of the CLI's own process.
  for (const auto& entry : std::filesystem::directory_iterator(log)) {
    if (entry.path().extension() != ".ppid") continue;
    EXPECT_EQ(std::stol(readFile(entry.path())), static_cast<long>(process->pid()));
  }
  EXPECT_EQ(payloads[0].second.value("source", ""), "startup");
  EXPECT_EQ(payloads[1].second.value("prompt", ""), "please greet");
  for (std::size_t tool : {2u, 3u}) {
    EXPECT_EQ(payloads[tool].second.value("tool_name", ""), "Bash");
    EXPECT_EQ(payloads[tool].second["tool_input"], json({{"command", "echo hi-from-tool"}}));
    EXPECT_EQ(payloads[tool].second.value("tool_use_id", ""), callId);
  }
  EXPECT_EQ(payloads[3].second.value("tool_response", ""), "hi-from-tool\n");
  EXPECT_EQ(payloads[4].second.value("stop_hook_active", true), false);
  EXPECT_EQ(payloads[4].second.value("last_assistant_message", ""), "First reply.");
  EXPECT_EQ(payloads[5].second.value("stop_hook_active", false), true);
  EXPECT_EQ(payloads[5].second.value("last_assistant_message", ""), "Bye.");
  EXPECT_EQ(payloads[6].second.value("reason", ""), "other");

  // The Stop hook's reason went to the model in the same turn as a user message, and the rollout
  // keeps it so.
  std::vector<json> bodies = api_.responseBodies();
  ASSERT_EQ(bodies.size(), 4u);  // the untrusted run's, then three in one turn
  const json& handed = bodies[3]["input"].back();
  EXPECT_EQ(handed.value("role", ""), "user");
  std::string text = handed["content"][0].value("text", "");
  EXPECT_TRUE(text.starts_with("<hook_prompt hook_run_id=\"stop:")) << text;
  EXPECT_TRUE(text.ends_with(">Please also say bye.</hook_prompt>")) << text;
  EXPECT_EQ(messageTexts(lines, "user").back(), text);
  EXPECT_EQ(linesOf(lines, "event_msg", "task_complete").size(), 1u);
}

}  // namespace
}  // namespace corvane::test
