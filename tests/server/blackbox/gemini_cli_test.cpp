// The real Gemini CLI against the fake Gemini API: the chat file and the hook payloads that the
// Gemini CLI support relies on (docs/agents/gemini.md describes them).
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "fake_gemini_api.h"
#include "gemini_cli.h"
#include "harness.h"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The text of a chat record's content: a string, or a list of parts with text.
std::string contentText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const json& part : content) {
      if (part.is_object() && part.value("text", json()).is_string()) text += part["text"];
    }
  }
  return text;
}

// The last line of a chat file that is a message record with this id.
json lastRecord(const std::vector<json>& lines, const std::string& id) {
  json found;
  for (const json& line : lines) {
    if (line.value("id", "") == id) found = line;
  }
  return found;
}

// The first message record of `type` whose text is `text`.
json recordWithText(const std::vector<json>& lines, const std::string& type,
                    const std::string& text) {
  for (const json& line : lines) {
    if (line.value("type", "") == type && line.contains("content") &&
        contentText(line["content"]) == text) {
      return line;
    }
  }
  return json();
}

class GeminiCliTest : public testing::Test {
 protected:
  void SetUp() override { CORVANE_REQUIRE_GEMINI_CLI(); }

  // Hooks that record every payload of `events` to <logs>/<event>.jsonl.
  void recordHooks(const std::vector<std::string>& events) {
    std::map<std::string, std::string> commands;
    for (const std::string& event : events) {
      commands[event] = GeminiSandbox::recordingHook(logs_ / (event + ".jsonl"));
    }
    gemini_.setHooks(commands);
  }
  std::vector<json> payloads(const std::string& event) {
    return readJsonLines(logs_ / (event + ".jsonl"));
  }
  // A headless run whose model calls a shell command, "Let me run it.", then says "All done.".
  GeminiRun runToolCall() {
    api_.enqueue(GeminiReply::functionCall(
        "run_shell_command", {{"command", "echo hi-from-tool"}, {"description", "Greet"}},
        "Let me run it."));
    api_.enqueue(GeminiReply::text("All done."));
    return gemini_.run({"-p", "please greet", "-o", "stream-json", "--yolo"}, folder_);
  }
  // Nothing went past the fake, and every model request carried the sandbox's key.
  void expectOnlyTheFake() {
    EXPECT_TRUE(api_.refusedTunnels().empty()) << api_.refusedTunnels().front();
    EXPECT_TRUE(api_.unknownTargets().empty()) << api_.unknownTargets().front();
    for (const GeminiRequest& request : api_.requests()) {
      EXPECT_EQ(request.headers.at("x-goog-api-key"), "fake-gemini-api-key") << request.target;
    }
  }

  FakeGeminiApi api_;
  GeminiSandbox gemini_{api_};
  TempDir logs_;
  fs::path folder_ = gemini_.folder("project");
};

TEST_F(GeminiCliTest, HeadlessToolCallWritesItsChatFileAndCallsEveryHook) {
  recordHooks(
      {"SessionStart", "BeforeAgent", "BeforeTool", "AfterTool", "AfterAgent", "SessionEnd"});
  GeminiRun run = runToolCall();
  ASSERT_EQ(run.exitStatus, 0) << run.text();
  std::string id = run.sessionId();
  ASSERT_EQ(id.size(), 36u) << run.text();
  std::vector<json> events = run.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("type", ""), "result");
  EXPECT_EQ(events.back().value("status", ""), "success") << run.text();

  // The prompt went to the fake, and the tool's output came back in the second request.
  std::vector<json> bodies = api_.conversationBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0]["contents"].dump().find("please greet"), std::string::npos);
  EXPECT_NE(bodies[1]["contents"].dump().find("functionResponse"), std::string::npos);
  EXPECT_NE(bodies[1]["contents"].dump().find("hi-from-tool"), std::string::npos);
  expectOnlyTheFake();

  // ~/.gemini/projects.json names the folder's project; its chats folder holds the one chat.
  std::string project = gemini_.projectId(folder_);
  EXPECT_EQ(project, "project");
  std::vector<fs::path> chats = gemini_.chatFiles(folder_);
  ASSERT_EQ(chats.size(), 1u);
  std::string name = chats[0].filename().string();
  EXPECT_TRUE(name.ends_with("-" + id.substr(0, 8) + ".jsonl")) << name;
  EXPECT_EQ(chats[0].parent_path(), gemini_.geminiDir() / "tmp" / project / "chats");

  std::vector<json> lines = readJsonLines(chats[0]);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].value("sessionId", ""), id);
  EXPECT_EQ(lines[0].value("kind", ""), "main");
  EXPECT_TRUE(lines[0].contains("projectHash"));
  EXPECT_TRUE(lines[1].contains("$set")) << lines[1].dump();
  json prompt = recordWithText(lines, "user", "please greet");
  ASSERT_TRUE(prompt.is_object());
  EXPECT_TRUE(prompt["content"].is_array());
  // The model's turn is written once, then again under the same id with its tool calls.
  json lead = recordWithText(lines, "gemini", "Let me run it.");
  ASSERT_TRUE(lead.is_object());
  json withCalls = lastRecord(lines, lead["id"]);
  ASSERT_TRUE(withCalls["toolCalls"].is_array()) << withCalls.dump();
  const json& call = withCalls["toolCalls"][0];
  EXPECT_EQ(call.value("name", ""), "run_shell_command");
  EXPECT_EQ(call["args"].value("command", ""), "echo hi-from-tool");
  EXPECT_EQ(call.value("status", ""), "success");
  EXPECT_EQ(call.value("resultDisplay", ""), "hi-from-tool");
  EXPECT_NE(call["result"].dump().find("functionResponse"), std::string::npos);
  json last = recordWithText(lines, "gemini", "All done.");
  ASSERT_TRUE(last.is_object());
  EXPECT_EQ(last.value("model", ""), api_.requests().back().model());

  // Every hook got the common fields, pointing at this session and its chat file.
  for (const char* event :
       {"SessionStart", "BeforeAgent", "BeforeTool", "AfterTool", "AfterAgent", "SessionEnd"}) {
    std::vector<json> got = payloads(event);
    ASSERT_EQ(got.size(), 1u) << event;
    EXPECT_EQ(got[0].value("hook_event_name", ""), event);
    EXPECT_EQ(got[0].value("session_id", ""), id) << event;
    EXPECT_EQ(got[0].value("transcript_path", ""), chats[0].string()) << event;
    EXPECT_EQ(got[0].value("cwd", ""), folder_.string()) << event;
    EXPECT_TRUE(got[0].value("timestamp", json()).is_string()) << event;
  }
  EXPECT_EQ(payloads("SessionStart")[0].value("source", ""), "startup");
  EXPECT_EQ(payloads("BeforeAgent")[0].value("prompt", ""), "please greet");
  json before = payloads("BeforeTool")[0];
  EXPECT_EQ(before.value("tool_name", ""), "run_shell_command");
  EXPECT_EQ(before["tool_input"].value("command", ""), "echo hi-from-tool");
  json after = payloads("AfterTool")[0];
  EXPECT_EQ(after.value("tool_name", ""), "run_shell_command");
  EXPECT_EQ(after["tool_response"].value("returnDisplay", ""), "hi-from-tool");
  json agent = payloads("AfterAgent")[0];
  EXPECT_EQ(agent.value("prompt", ""), "please greet");
  EXPECT_EQ(agent.value("prompt_response", ""), "Let me run it.\nAll done.");
  EXPECT_EQ(agent.value("stop_hook_active", true), false);
  EXPECT_EQ(payloads("SessionEnd")[0].value("reason", ""), "exit");
}

// AfterAgent refusing the turn, by its JSON answer or by exit status 2 with the reason on its
// error output: the reason goes to the model as the next user prompt, once.
TEST_F(GeminiCliTest, AfterAgentDenialHandsItsReasonOverAsTheNextPrompt) {
  struct Case {
    const char* name;
    const char* refusal;
  };
  for (const Case& c :
       {Case{"json", "echo '{\"decision\":\"deny\",\"reason\":\"please also say bye\"}'"},
        Case{"exit 2", "echo 'please also say bye' >&2; exit 2"}}) {
    SCOPED_TRACE(c.name);
    FakeGeminiApi api;
    GeminiSandbox gemini(api);
    TempDir logs;
    fs::path flag = logs / "refused";
    fs::path script = logs / "after-agent.sh";
    // Records the payload, then refuses the first turn only.
    writeScript(script, "payload=\"$(cat)\"\nprintf '%s' \"$payload\" | " +
                            GeminiSandbox::recordingHook(logs / "AfterAgent.jsonl") +
                            "\nif [ -e '" + flag.string() + "' ]; then echo '{}'; else touch '" +
                            flag.string() + "'; " + c.refusal + "; fi\n");
    gemini.setHooks({{"AfterAgent", script.string()}});
    api.enqueue(GeminiReply::text("Hello."));
    api.enqueue(GeminiReply::text("Bye."));
    fs::path folder = gemini.folder("project");

    GeminiRun run = gemini.run({"-p", "say hello", "-o", "stream-json"}, folder);
    ASSERT_EQ(run.exitStatus, 0) << run.text();
    std::vector<json> bodies = api.conversationBodies();
    ASSERT_EQ(bodies.size(), 2u) << run.text();
    const json& contents = bodies[1]["contents"];
    EXPECT_EQ(contents.back().value("role", ""), "user");
    EXPECT_EQ(contentText(contents.back()["parts"]), "please also say bye");

    std::vector<json> got = readJsonLines(logs / "AfterAgent.jsonl");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].value("stop_hook_active", true), false);
    EXPECT_EQ(got[1].value("stop_hook_active", false), true);
    EXPECT_EQ(got[1].value("prompt", ""), "say hello");
    EXPECT_EQ(got[1].value("prompt_response", ""), "Hello.\nBye.");

    // The chat keeps the reason as a user record that shows the original prompt.
    std::vector<fs::path> chats = gemini.chatFiles(folder);
    ASSERT_EQ(chats.size(), 1u);
    json handed = recordWithText(readJsonLines(chats[0]), "user", "please also say bye");
    ASSERT_TRUE(handed.is_object());
    EXPECT_EQ(contentText(handed["displayContent"]), "say hello");
  }
}

// The chat files of one session: the CLI names a chat's file for the minute it starts in and the
// session's first eight characters ("session-<time>-<id8>.jsonl"), so a resume in a later minute
// starts a new file of the same session (and goes on in the first: see the later-minute test).
bool filesOfOneChat(const std::vector<fs::path>& files, const fs::path& first) {
  std::string stem = first.filename().string();
  std::string suffix = stem.substr(stem.rfind('-'));
  return !files.empty() && files.front() == first &&
         std::all_of(files.begin(), files.end(), [&](const fs::path& file) {
           return file.parent_path() == first.parent_path() &&
                  file.filename().string().ends_with(suffix);
         });
}

TEST_F(GeminiCliTest, HeadlessResumeByIdAppendsToTheSameChatFileInItsFolder) {
  recordHooks({"SessionStart"});
  api_.enqueue(GeminiReply::text("First reply."));
  GeminiRun first = gemini_.run({"-p", "first prompt", "-o", "stream-json"}, folder_);
  ASSERT_EQ(first.exitStatus, 0) << first.text();
  std::string id = first.sessionId();
  std::vector<fs::path> chats = gemini_.chatFiles(folder_);
  ASSERT_EQ(chats.size(), 1u);
  std::size_t before = readJsonLines(chats[0]).size();

  api_.enqueue(GeminiReply::text("Second reply."));
  // The prompt joined to its flag, so that a text starting with "-" is never read as a flag.
  GeminiRun second =
      gemini_.run({"-r", id, "--prompt=-second prompt", "-o", "stream-json"}, folder_);
  ASSERT_EQ(second.exitStatus, 0) << second.text();
  EXPECT_EQ(second.sessionId(), id);
  EXPECT_TRUE(filesOfOneChat(gemini_.chatFiles(folder_), chats[0]));
  // The resumed model request carries the whole conversation.
  std::vector<json> bodies = api_.conversationBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1]["contents"].dump().find("First reply."), std::string::npos);

  // Appended to the chat's file: the session named again (a metadata line in the same minute, a
  // "$set" of it when the minute has turned), the whole list of messages in one "$set", the new
  // turn.
  std::vector<json> lines = readJsonLines(chats[0]);
  ASSERT_GT(lines.size(), before);
  const json& named = lines[before].contains("$set") ? lines[before]["$set"] : lines[before];
  EXPECT_EQ(named.value("sessionId", ""), id);
  bool replaced = false;
  for (std::size_t i = before; i < lines.size(); ++i) {
    if (lines[i].contains("$set") && lines[i]["$set"].contains("messages")) replaced = true;
  }
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(recordWithText(lines, "user", "-second prompt").is_object());
  EXPECT_TRUE(recordWithText(lines, "gemini", "Second reply.").is_object());
  std::vector<json> starts = payloads("SessionStart");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].value("source", ""), "resume");
  expectOnlyTheFake();

  // The form the server's resume runs (geminiResumeArguments): a chosen model, the reply as
  // plain text on standard output.
  api_.enqueue(GeminiReply::text("Third reply."));
  GeminiRun third =
      gemini_.run({"-r", id, "-m", "gemini-2.5-flash", "--prompt=third prompt"}, folder_);
  ASSERT_EQ(third.exitStatus, 0) << third.text();
  EXPECT_EQ(third.output, std::vector<std::string>{"Third reply."}) << third.text();
  EXPECT_EQ(api_.requests().back().model(), "gemini-2.5-flash");
  EXPECT_TRUE(filesOfOneChat(gemini_.chatFiles(folder_), chats[0]));

  // A session that does not exist is refused.
  GeminiRun missing = gemini_.run(
      {"-r", "00000000-0000-4000-8000-000000000000", "-p", "x", "-o", "stream-json"}, folder_);
  EXPECT_NE(missing.exitStatus, 0) << missing.text();
}

// A clock for the CLI `seconds` ahead of the system's (libfaketime), when it is installed for a
// native build.
std::optional<std::map<std::string, std::optional<std::string>>> clockAhead(int seconds) {
  auto environment = fastClockEnvironment(1);
  if (environment) (*environment)["FAKETIME"] = "+" + std::to_string(seconds);
  return environment;
}

// The conversation items of the server's snapshot as "kind: text" lines (a work item's tools as
// their texts).
std::string shownItems(const json& items) {
  std::string out;
  for (const json& item : items) {
    out += item.value("kind", "") + ":";
    if (item.contains("tools")) {
      for (const json& tool : item["tools"]) out += " " + tool.value("text", "");
    } else {
      out += " " + item.value("text", "");
    }
    out += "\n";
  }
  return out;
}

// A tool call, then a resume in a later minute: every turn shows in order in the chat's
// conversation, whether the chat is known by its saved entry (naming the chat's first file) or
// by its live session (naming the file the resume started).
TEST_F(GeminiCliTest, AChatResumedInALaterMinuteShowsEveryTurnInItsConversation) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "the Gemini CLI here is the Linux one";
  std::map<std::string, std::optional<std::string>> environment = gemini_.environment();
  auto server = startServer({.environment = environment});
  recordHooks({"SessionStart"});
  GeminiRun first = runToolCall();
  ASSERT_EQ(first.exitStatus, 0) << first.text();
  std::string id = first.sessionId();
  std::vector<fs::path> chats = gemini_.chatFiles(folder_);
  ASSERT_EQ(chats.size(), 1u);

  ASSERT_EQ(post(server, "/api/state",
                 json{{"state",
                       {{"savedChats",
                         {{id, {{"client", "gemini"}, {"transcriptPath", chats[0].string()}}}}},
                        {"convo", {{"chat", id}, {"items", json::array()}, {"note", ""}}}}}}
                     .dump())
                .status,
            204);

  // The resume runs two minutes later by the CLI's clock; without libfaketime, once the minute
  // has turned.
  auto ahead = clockAhead(120);
  if (ahead) {
    for (const auto& [name, value] : *ahead) environment[name] = value;
  } else {
    std::string minute = chats[0].filename().string();
    ASSERT_TRUE(waitUntil(
        [&] {
          std::time_t now = std::time(nullptr);
          char stamp[32];
          std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M", std::gmtime(&now));
          return minute.find(stamp) == std::string::npos;
        },
        70s));
  }
  api_.enqueue(GeminiReply::text("Second reply."));
  ServerProcess resume({.environment = environment,
                        .workingFolder = folder_,
                        .program = *geminiCli(),
                        .arguments = {"-r", id, "--prompt=second prompt", "-o", "stream-json"}});
  ASSERT_EQ(resume.waitForExit(120s), 0);
  // The resume started a file of its own for the new minute, which holds only the session
  // context, and went on in the chat's first file.
  std::vector<fs::path> after = gemini_.chatFiles(folder_);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], chats[0]);
  EXPECT_TRUE(filesOfOneChat(after, chats[0]));
  std::vector<json> stub = readJsonLines(after[1]);
  ASSERT_EQ(stub.size(), 2u) << readFile(after[1]);
  EXPECT_EQ(stub[0].value("sessionId", ""), id);
  ASSERT_EQ(stub[1]["$set"]["messages"].size(), 1u);
  EXPECT_TRUE(
      contentText(stub[1]["$set"]["messages"][0]["content"]).starts_with("<session_context>"));
  std::vector<json> lines = readJsonLines(chats[0]);
  EXPECT_TRUE(recordWithText(lines, "user", "second prompt").is_object());
  EXPECT_TRUE(recordWithText(lines, "gemini", "Second reply.").is_object());
  // Its hooks name the new file as the transcript, as the connector reports it.
  std::vector<json> starts = payloads("SessionStart");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].value("transcript_path", ""), after[1].string());

  const std::string expected =
      "user: please greet\n"
      "text: Let me run it.\n"
      "work: echo hi-from-tool\n"
      "text: All done.\n"
      "user: second prompt\n"
      "text: Second reply.\n";
  auto showsEveryTurn = [&] {
    json convo;
    bool shown = waitUntil(
        [&] {
          convo = json::parse(get(server, "/api/state").body)["state"]["convo"];
          return shownItems(convo.value("items", json::array())) == expected;
        },
        10s);
    EXPECT_TRUE(shown) << convo.dump(1);
    EXPECT_FALSE(convo.contains("earlier")) << convo.dump(1);
  };
  showsEveryTurn();
  ASSERT_EQ(
      post(server, "/api/hello",
           json{{"id", id}, {"client", "gemini"}, {"transcriptPath", after[1].string()}}.dump())
          .status,
      200);
  showsEveryTurn();
  expectOnlyTheFake();
}

// An interactive session (under a pseudo-terminal, by `script`) that waits for the person to
// allow a shell command tells a Notification hook, after BeforeTool, with the command.
TEST_F(GeminiCliTest, InteractiveSessionNotifiesThatAToolWaitsForPermission) {
  CORVANE_REQUIRE_SCRIPT();
  recordHooks({"Notification", "BeforeTool"});
  api_.enqueue(GeminiReply::functionCall(
      "run_shell_command", {{"command", "echo hi > out.txt"}, {"description", "Write"}}));
  ServerProcess process(
      terminalCommand("gemini -i 'please write'", gemini_.environment(), folder_));
  ASSERT_TRUE(waitUntil([&] { return !payloads("Notification").empty(); }, 60s))
      << "no Notification; BeforeTool: " << readFile(logs_ / "BeforeTool.jsonl");
  json note = payloads("Notification")[0];
  EXPECT_EQ(note.value("notification_type", ""), "ToolPermission");
  EXPECT_EQ(note.value("message", ""), "Tool Confirm Shell Command requires execution");
  EXPECT_EQ(note["details"].value("type", ""), "exec");
  EXPECT_EQ(note["details"].value("title", ""), "Confirm Shell Command");
  EXPECT_EQ(note["details"].value("command", ""), "echo hi > out.txt");
  EXPECT_EQ(note.value("cwd", ""), folder_.string());
  ASSERT_EQ(payloads("BeforeTool").size(), 1u);
  EXPECT_EQ(payloads("BeforeTool")[0].value("session_id", ""), note.value("session_id", "-"));
  EXPECT_FALSE(fs::exists(folder_ / "out.txt"));  // still waiting
  expectOnlyTheFake();
}

}  // namespace
}  // namespace corvane::test
