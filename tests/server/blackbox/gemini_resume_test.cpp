// A message to an idle Gemini CLI chat: the server resumes it with the real CLI, headless in the
// chat's folder, and the reply shows in the chat's conversation.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "fake_gemini_api.h"
#include "gemini_cli.h"
#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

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

  // The open conversation's items as "kind:text".
  std::vector<std::string> shown() {
    std::vector<std::string> items;
    json state = json::parse(get(server_, "/api/state").body)["state"];
    for (const json& item : state["convo"]["items"]) {
      items.push_back(item.value("kind", "") + ":" + item.value("text", ""));
    }
    return items;
  }
  bool shows(const std::string& item) {
    std::vector<std::string> items = shown();
    return std::find(items.begin(), items.end(), item) != items.end();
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

  // Registered as the connector registers a Gemini CLI session, which then ended.
  json hello{{"id", id},
             {"label", "first prompt"},
             {"cwd", folder_.string()},
             {"transcriptPath", chats[0].string()},
             {"client", "gemini"},
             {"isCli", true},
             {"hookControlled", true},
             {"active", 0},
             {"claimed", 1}};
  ASSERT_EQ(post(server_, "/api/hello", hello.dump()).status, 200);
  ASSERT_EQ(post(server_, "/api/progress", json{{"from", id}, {"status", "ended"}}.dump()).status,
            204);
  ASSERT_EQ(
      post(server_, "/api/state",
           json{{"state", {{"convo", {{"chat", id}, {"items", json::array()}, {"note", ""}}}}}}
               .dump())
          .status,
      204);

  // A hook of the resumed run records what its environment holds.
  fs::path seen = logs_ / "ask-from-page";
  fs::path hook = logs_ / "before-agent.sh";
  writeScript(hook, "cat > /dev/null\nprintf '%s' \"$CORVANE_ASK_FROM_PAGE\" > '" + seen.string() +
                        "'\necho '{}'\n");
  gemini_->setHooks({{"BeforeAgent", hook.string()}});
  api_.enqueue(GeminiReply::text("Resumed reply."));
  ASSERT_EQ(post(server_, "/api/op",
                 json{{"op", {{"op", "say"}, {"session", id}, {"text", "-and now?"}}}}.dump())
                .status,
            204);
  EXPECT_TRUE(shows("user:-and now?"));
  ASSERT_TRUE(waitUntil([&] { return shows("text:Resumed reply."); }, 90s))
      << testing::PrintToString(shown());
  std::vector<std::string> items = shown();
  EXPECT_EQ(std::count(items.begin(), items.end(), "text:Resumed reply."), 1);

  // The same chat file grew, the model got the earlier conversation, and the run asked the page.
  EXPECT_EQ(gemini_->chatFiles(folder_), chats);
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
