// A message to an idle Codex CLI chat: the server resumes the chat's thread with the real CLI,
// headless in the chat's folder, and the reply shows in the chat's conversation, read from the
// thread's rollout file.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "claude_cli.h"  // readJsonLines
#include "codex_cli.h"
#include "fake_responses_api.h"
#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class CodexResume : public testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_CODEX_CLI();
    if (serverIsWindowsBuild()) GTEST_SKIP() << "the Codex CLI here is the Linux one";
    codex_ = std::make_unique<CodexSandbox>(api_);
    folder_ = codex_->folder("project");
    // The server runs in a folder of its own, so a resume in the chat's folder shows.
    server_ = startServer(
        {.environment = codex_->environment(), .workingFolder = codex_->folder("server-cwd")});
  }
  void TearDown() override {
    if (!codex_) return;
    std::vector<std::string> stray = api_.strayRequests();
    EXPECT_TRUE(stray.empty()) << testing::PrintToString(stray);
  }

  // A real `codex exec` thread in the chat's folder, registered as the connector registers a Codex
  // session (client "codex", its rollout as the transcript), which then ended; its id.
  std::string endedChat(const std::string& prompt) {
    CodexRun run = codex_->run({"exec", "--json", "--skip-git-repo-check", prompt}, folder_);
    EXPECT_EQ(run.exitStatus, 0) << testing::PrintToString(run.output);
    std::string id = run.threadId();
    std::optional<fs::path> rollout = codex_->rollout(id);
    EXPECT_TRUE(rollout) << "no rollout for " << id;
    json hello{{"id", id},
               {"label", prompt},
               {"model", "gpt-5-codex"},
               {"cwd", folder_.string()},
               {"transcriptPath", rollout ? rollout->string() : ""},
               {"client", "codex"},
               {"isCli", true},
               {"hookControlled", true},
               {"active", 0},
               {"claimed", 1}};
    EXPECT_EQ(post(server_, "/api/hello", hello.dump()).status, 200);
    EXPECT_EQ(post(server_, "/api/progress", json{{"from", id}, {"status", "ended"}}.dump()).status,
              204);
    EXPECT_EQ(
        post(server_, "/api/state",
             json{{"state", {{"convo", {{"chat", id}, {"items", json::array()}, {"note", ""}}}}}}
                 .dump())
            .status,
        204);
    return id;
  }

  // The open conversation's items as "kind:text".
  std::vector<std::string> shown() {
    std::vector<std::string> items;
    json state = json::parse(get(server_, "/api/state").body)["state"];
    for (const json& item : state["convo"]["items"]) {
      items.push_back(item.value("kind", "") + ":" + item.value("text", ""));
    }
    return items;
  }
  std::string shownText() { return testing::PrintToString(shown()); }

  Response say(const std::string& id, const std::string& text) {
    return post(server_, "/api/op",
                json{{"op", {{"op", "say"}, {"session", id}, {"text", text}}}}.dump());
  }

  FakeResponsesApi api_;
  std::unique_ptr<CodexSandbox> codex_;
  fs::path folder_;
  StartedServer server_;
};

TEST_F(CodexResume, ASayToTheEndedChatResumesItsThreadAndTheReplyShowsOnce) {
  api_.enqueue(FakeResponse::message("First answer."));
  std::string id = endedChat("first question");
  ASSERT_EQ(id.size(), 36u);
  ASSERT_TRUE(waitUntil(
      [&] {
        std::vector<std::string> items = shown();
        return std::find(items.begin(), items.end(), "text:First answer.") != items.end();
      },
      10s))
      << shownText();
  EXPECT_EQ(json::parse(get(server_, "/api/state").body)["state"]["savedChats"][id]["client"],
            "codex");

  // The resumed turn runs a command that tells what its environment holds, then answers.
  api_.enqueue(FakeResponse::shellCall("printenv CORVANE_ASK_FROM_PAGE", "Checking."));
  api_.enqueue(FakeResponse::message("Resumed answer."));
  ASSERT_EQ(say(id, "-and now?").status, 204);
  ASSERT_TRUE(waitUntil(
      [&] {
        std::vector<std::string> items = shown();
        return std::find(items.begin(), items.end(), "text:Resumed answer.") != items.end();
      },
      60s))
      << shownText();
  std::vector<std::string> items = shown();
  EXPECT_EQ(std::count(items.begin(), items.end(), "user:-and now?"), 1) << shownText();
  EXPECT_EQ(std::count(items.begin(), items.end(), "text:Resumed answer."), 1) << shownText();
  EXPECT_EQ(items.back(), "text:Resumed answer.") << shownText();

  // The same thread, with its history, and the run's environment asked the page for permissions.
  std::vector<json> bodies = api_.responseBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[1]["input"].dump().find("first question"), std::string::npos);
  EXPECT_NE(bodies[1]["input"].dump().find("-and now?"), std::string::npos);
  const json& output = bodies[2]["input"].back();
  EXPECT_EQ(output.value("type", ""), "function_call_output");
  EXPECT_NE(output.value("output", "").find("Output:\n1\n"), std::string::npos) << output.dump();

  // Appended to the chat's own rollout, the turn in the chat's folder.
  std::vector<json> lines = readJsonLines(*codex_->rollout(id));
  std::size_t contexts = 0;
  for (const json& line : lines) {
    if (line.value("type", "") != "turn_context") continue;
    ++contexts;
    EXPECT_EQ(line["payload"].value("cwd", ""), folder_.string());
  }
  EXPECT_EQ(contexts, 2u);
}

TEST_F(CodexResume, TwoQuickSaysRunOneAfterTheOther) {
  api_.enqueue(FakeResponse::message("First answer."));
  std::string id = endedChat("hello");
  api_.hold();
  api_.enqueue(FakeResponse::message("Reply one."));
  api_.enqueue(FakeResponse::message("Reply two."));
  ASSERT_EQ(say(id, "message one").status, 204);
  ASSERT_TRUE(api_.waitForResponseRequests(2, 60s));
  ASSERT_EQ(say(id, "message two").status, 204);
  // The second run waits for the first: no second request while the first is held.
  EXPECT_FALSE(api_.waitForResponseRequests(3, 1500ms));
  api_.release();
  ASSERT_TRUE(waitUntil(
      [&] {
        std::vector<std::string> items = shown();
        return std::find(items.begin(), items.end(), "text:Reply two.") != items.end();
      },
      60s))
      << shownText();
  std::vector<json> bodies = api_.responseBodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The second resume saw the first one's exchange.
  EXPECT_NE(bodies[2]["input"].dump().find("Reply one."), std::string::npos);
}

// "Open in app" on the ended chat: a terminal (a fake that records where it started and what it
// runs) reopens the thread with `codex resume ID` in the chat's folder.
TEST_F(CodexResume, OpenInAppReopensTheEndedChatInATerminalInItsFolder) {
  api_.enqueue(FakeResponse::message("First answer."));
  std::string id = endedChat("hello");
  TempDir fakes;
  fs::path record = fakes / "terminal";
  fs::create_directories(fakes / "bin");
  writeScript(fakes / "bin" / "x-terminal-emulator",
              "printf '%s|%s\\n' \"$PWD\" \"$*\" > '" + record.string() + ".tmp'\nmv '" +
                  record.string() + ".tmp' '" + record.string() + "'\n");
  std::map<std::string, std::optional<std::string>> environment = codex_->environment();
  environment["PATH"] = (fakes / "bin").string() + ":" + *environment["PATH"];
  environment["DISPLAY"] = ":77";
  environment["WAYLAND_DISPLAY"] = std::nullopt;
  environment["TERMINAL"] = std::nullopt;
  StartedServer server = startServer({.environment = environment});
  json hello{{"id", id},      {"cwd", folder_.string()}, {"client", "codex"},
             {"isCli", true}, {"hookControlled", true},  {"active", 0},
             {"claimed", 1}};
  ASSERT_EQ(post(server, "/api/hello", hello.dump()).status, 200);
  json op{{"op", {{"op", "open-session"}, {"session", id}}}};
  // While the session runs, it is in its own terminal.
  EXPECT_EQ(json::parse(post(server, "/api/op", op.dump()).body)["skipped"], true);
  ASSERT_EQ(post(server, "/api/progress", json{{"from", id}, {"status", "ended"}}.dump()).status,
            204);
  json answer = json::parse(post(server, "/api/op", op.dump()).body);
  EXPECT_EQ(answer["launched"], true) << answer.dump();
  EXPECT_EQ(answer["terminal"], "cd '" + folder_.string() + "' && codex resume " + id);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(record); }, 10s));
  EXPECT_EQ(readFile(record), folder_.string() + "|-e codex resume " + id + "\n");
}

}  // namespace
}  // namespace corvane::test
