// A message to an idle Codex CLI or Gemini CLI chat: the server resumes it with the real CLI,
// headless in the chat's folder, one run at a time, and the reply shows in the chat's
// conversation; "Open in app" reopens the ended chat in a terminal.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "claude_cli.h"  // readJsonLines
#include "codex_cli.h"
#include "fake_gemini_api.h"
#include "fake_responses_api.h"
#include "gemini_cli.h"
#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Registers a chat as the agents' connector does (client, folder, transcript, a terminal chat),
// ends its session, and opens it as the page's conversation.
void registerEndedChat(const StartedServer& server, const std::string& id,
                       const std::string& client, const fs::path& folder,
                       const fs::path& transcript) {
  json hello{{"id", id},
             {"label", "a chat"},
             {"cwd", folder.string()},
             {"transcriptPath", transcript.string()},
             {"client", client},
             {"isCli", true},
             {"hookControlled", true},
             {"active", 0},
             {"claimed", 1}};
  EXPECT_EQ(post(server, "/api/hello", hello.dump()).status, 200);
  EXPECT_EQ(post(server, "/api/progress", json{{"from", id}, {"status", "ended"}}.dump()).status,
            204);
  json convo{{"chat", id}, {"items", json::array()}, {"note", ""}};
  EXPECT_EQ(post(server, "/api/state", json{{"state", {{"convo", convo}}}}.dump()).status, 204);
}

// The open conversation's items as "kind:text".
std::vector<std::string> shown(const StartedServer& server) {
  std::vector<std::string> items;
  json state = json::parse(get(server, "/api/state").body)["state"];
  for (const json& item : state["convo"]["items"]) {
    items.push_back(item.value("kind", "") + ":" + item.value("text", ""));
  }
  return items;
}

// Whether the conversation shows `item` within `limit`.
bool showsWithin(const StartedServer& server, const std::string& item,
                 std::chrono::milliseconds limit) {
  return waitUntil(
      [&] {
        std::vector<std::string> items = shown(server);
        return std::find(items.begin(), items.end(), item) != items.end();
      },
      limit);
}

Response say(const StartedServer& server, const std::string& id, const std::string& text) {
  return post(server, "/api/op",
              json{{"op", {{"op", "say"}, {"session", id}, {"text", text}}}}.dump());
}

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

  // A real `codex exec` thread in the chat's folder, registered on `server` as an ended Codex
  // session with its rollout as the transcript; its id.
  std::string endedChat(const std::string& prompt, const StartedServer& server) {
    CodexRun run = codex_->run({"exec", "--json", "--skip-git-repo-check", prompt}, folder_);
    EXPECT_EQ(run.exitStatus, 0) << testing::PrintToString(run.output);
    std::string id = run.threadId();
    std::optional<fs::path> rollout = codex_->rollout(id);
    EXPECT_TRUE(rollout) << "no rollout for " << id;
    registerEndedChat(server, id, "codex", folder_, rollout.value_or(fs::path()));
    return id;
  }
  std::string shownText() { return testing::PrintToString(shown(server_)); }

  FakeResponsesApi api_;
  std::unique_ptr<CodexSandbox> codex_;
  fs::path folder_;
  StartedServer server_;
};

TEST_F(CodexResume, ASayToTheEndedChatResumesItsThreadAndTheReplyShowsOnce) {
  api_.enqueue(FakeResponse::message("First answer."));
  std::string id = endedChat("first question", server_);
  ASSERT_EQ(id.size(), 36u);
  ASSERT_TRUE(showsWithin(server_, "text:First answer.", 10s)) << shownText();

  // The resumed turn runs a command that tells what its environment holds, then answers.
  api_.enqueue(FakeResponse::shellCall("printenv CORVANE_ASK_FROM_PAGE", "Checking."));
  api_.enqueue(FakeResponse::message("Resumed answer."));
  ASSERT_EQ(say(server_, id, "-and now?").status, 204);
  ASSERT_TRUE(showsWithin(server_, "text:Resumed answer.", 60s)) << shownText();
  std::vector<std::string> items = shown(server_);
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
  std::size_t contexts = 0;
  for (const json& line : readJsonLines(*codex_->rollout(id))) {
    if (line.value("type", "") != "turn_context") continue;
    ++contexts;
    EXPECT_EQ(line["payload"].value("cwd", ""), folder_.string());
  }
  EXPECT_EQ(contexts, 2u);
}

TEST_F(CodexResume, TwoQuickSaysRunOneAfterTheOther) {
  api_.enqueue(FakeResponse::message("First answer."));
  std::string id = endedChat("hello", server_);
  api_.hold();
  api_.enqueue(FakeResponse::message("Reply one."));
  api_.enqueue(FakeResponse::message("Reply two."));
  ASSERT_EQ(say(server_, id, "message one").status, 204);
  ASSERT_TRUE(api_.waitForResponseRequests(2, 60s));
  ASSERT_EQ(say(server_, id, "message two").status, 204);
  // The second run waits for the first: no second request while the first is held.
  EXPECT_FALSE(api_.waitForResponseRequests(3, 1500ms));
  api_.release();
  ASSERT_TRUE(showsWithin(server_, "text:Reply two.", 60s)) << shownText();
  std::vector<json> bodies = api_.responseBodies();
  ASSERT_EQ(bodies.size(), 3u);
  // The second resume saw the first one's exchange.
  EXPECT_NE(bodies[2]["input"].dump().find("Reply one."), std::string::npos);
}

// "Open in app" on the ended chat: a terminal (a fake that records where it started and what it
// runs) reopens the thread with `codex resume ID` in the chat's folder.
TEST_F(CodexResume, OpenInAppReopensTheEndedChatInATerminalInItsFolder) {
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
  api_.enqueue(FakeResponse::message("First answer."));
  std::string id = endedChat("hello", server);

  json op{{"op", {{"op", "open-session"}, {"session", id}}}};
  json answer = json::parse(post(server, "/api/op", op.dump()).body);
  EXPECT_EQ(answer["launched"], true) << answer.dump();
  EXPECT_EQ(answer["terminal"], "cd '" + folder_.string() + "' && codex resume " + id);
  ASSERT_TRUE(waitUntil([&] { return fs::exists(record); }, 10s));
  EXPECT_EQ(readFile(record), folder_.string() + "|-e codex resume " + id + "\n");
  // While a session runs the chat, it is in its own terminal.
  ASSERT_EQ(post(server, "/api/hello", json{{"id", id}, {"client", "codex"}}.dump()).status, 200);
  EXPECT_EQ(json::parse(post(server, "/api/op", op.dump()).body)["skipped"], true);
}

class GeminiResume : public testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_GEMINI_CLI();
    if (serverIsWindowsBuild()) GTEST_SKIP() << "the Gemini CLI here runs on the Linux node";
    gemini_ = std::make_unique<GeminiSandbox>(api_);
    folder_ = gemini_->folder("project");
    server_ = startServer(
        {.environment = gemini_->environment(), .workingFolder = gemini_->folder("server-cwd")});
  }

  FakeGeminiApi api_;
  std::unique_ptr<GeminiSandbox> gemini_;
  fs::path folder_;
  TempDir logs_;
  StartedServer server_;
};

TEST_F(GeminiResume, ASayToTheEndedChatResumesItInItsFolderAndTheReplyShows) {
  api_.enqueue(GeminiReply::text("First reply."));
  GeminiRun first = gemini_->run({"-p", "first prompt", "-o", "stream-json"}, folder_);
  ASSERT_EQ(first.exitStatus, 0) << first.text();
  std::string id = first.sessionId();
  ASSERT_EQ(id.size(), 36u) << first.text();
  std::vector<fs::path> chats = gemini_->chatFiles(folder_);
  ASSERT_EQ(chats.size(), 1u);
  registerEndedChat(server_, id, "gemini", folder_, chats[0]);

  // A hook of the resumed run records what its environment holds.
  fs::path seen = logs_ / "ask-from-page";
  fs::path hook = logs_ / "before-agent.sh";
  writeScript(hook, "cat > /dev/null\nprintf '%s' \"$CORVANE_ASK_FROM_PAGE\" > '" + seen.string() +
                        "'\necho '{}'\n");
  gemini_->setHooks({{"BeforeAgent", hook.string()}});
  api_.enqueue(GeminiReply::text("Resumed reply."));
  ASSERT_EQ(say(server_, id, "-and now?").status, 204);
  ASSERT_TRUE(showsWithin(server_, "user:-and now?", 1s));
  ASSERT_TRUE(showsWithin(server_, "text:Resumed reply.", 90s))
      << testing::PrintToString(shown(server_));
  std::vector<std::string> items = shown(server_);
  EXPECT_EQ(std::count(items.begin(), items.end(), "text:Resumed reply."), 1);

  // The same chat file grew (a resume in a later minute adds only a stub file beside it), the
  // model got the earlier conversation, and the run asked the page.
  EXPECT_NE(readFile(chats[0]).find("Resumed reply."), std::string::npos);
  std::vector<json> bodies = api_.conversationBodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1]["contents"].dump().find("First reply."), std::string::npos);
  EXPECT_NE(bodies[1]["contents"].dump().find("-and now?"), std::string::npos);
  ASSERT_TRUE(fs::exists(seen));
  EXPECT_EQ(readFile(seen), "1");
  EXPECT_TRUE(api_.refusedTunnels().empty());
}

}  // namespace
}  // namespace corvane::test
