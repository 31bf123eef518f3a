// Real Claude Code chats in the server: shown in the conversation view, and resumed by "say".
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "claude_cli.h"
#include "fake_messages_api.h"
#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ClaudeChat : public testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_CLAUDE_CLI();
    if (serverIsWindowsBuild()) GTEST_SKIP() << "the Claude Code CLI here is the Linux one";
    claude_ = std::make_unique<ClaudeSandbox>(api_);
    claude_->allowTools({"Bash(echo:*)"});
    folder_ = claude_->folder("project");
    // The server runs in a folder of its own, so a resume in the chat's folder shows; without a
    // display, so that no terminal of this machine opens.
    std::map<std::string, std::optional<std::string>> environment = claude_->environment();
    environment["DISPLAY"] = std::nullopt;
    environment["WAYLAND_DISPLAY"] = std::nullopt;
    server_ =
        startServer({.environment = environment, .workingFolder = claude_->folder("server-cwd")});
  }

  // A print-mode chat started in the project folder; its session id.
  std::string startChat(const std::string& prompt) {
    ClaudeRun run = claude_->run({"-p", "--output-format", "json", "--", prompt}, folder_);
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    return run.sessionId();
  }

  void openChat(const std::string& id, bool saved) {
    std::string savedChats = saved ? R"({")" + id + R"(":{}})" : "{}";
    ASSERT_EQ(post(server_, "/api/state",
                   R"({"state":{"savedChats":)" + savedChats + R"(,"convo":{"chat":")" + id +
                       R"(","items":[],"note":""}}})")
                  .status,
              204);
  }

  json state() { return json::parse(get(server_, "/api/state").body)["state"]; }

  // The convo items as "kind:text" ("work:" and the tools' names, what they work on and their
  // descriptions).
  std::vector<std::string> shown() {
    std::vector<std::string> items;
    json now = state();
    for (const json& item : now["convo"]["items"]) {
      std::string kind = item.value("kind", "");
      std::string text = kind + ":";
      if (kind == "work") {
        for (const json& tool : item["tools"]) {
          text += tool.value("name", "") + "=" + tool.value("text", "") + "(" +
                  tool.value("description", "") + ");";
        }
      } else {
        text += item.value("text", "");
      }
      items.push_back(text);
    }
    return items;
  }

  bool shows(const std::string& item) {
    std::vector<std::string> items = shown();
    return std::find(items.begin(), items.end(), item) != items.end();
  }

  void say(const std::string& id, const std::string& text) {
    EXPECT_EQ(post(server_, "/api/op",
                   json{{"op", {{"op", "say"}, {"session", id}, {"text", text}}}}.dump())
                  .status,
              204);
  }

  FakeMessagesApi api_;
  std::unique_ptr<ClaudeSandbox> claude_;
  fs::path folder_;
  StartedServer server_;
};

TEST_F(ClaudeChat, APrintModeChatIsShownAndASayResumesItInItsFolder) {
  api_.enqueue(FakeReply::toolCall("Bash", {{"command", "echo hi-there"}, {"description", "Greet"}},
                                   "Let me check."));
  api_.enqueue(FakeReply::text("All done."));
  std::string id = startChat("please greet");
  ASSERT_EQ(id.size(), 36u);
  openChat(id, true);

  json saved = state()["savedChats"][id];
  EXPECT_EQ(saved["client"], "sdk-cli");
  EXPECT_EQ(saved["isCli"], true);
  EXPECT_EQ(saved["cwd"], folder_.string());
  EXPECT_EQ(saved["transcriptPath"], claude_->transcript(folder_, id).string());
  EXPECT_EQ(shown(),
            (std::vector<std::string>{"user:please greet", "text:Let me check.",
                                      "work:Bash=echo hi-there(Greet);", "text:All done."}));

  // A reply in two text blocks: the CLI prints them run together, the view shows them so, once.
  api_.enqueue(FakeReply{{FakeBlock{"Resumed and"}, FakeBlock{" answering."}}});
  say(id, "and now?");
  // The message shows at once; then the reply, and the transcript's own lines for both.
  EXPECT_TRUE(shows("user:and now?"));
  ASSERT_TRUE(waitUntil([&] { return shows("text:Resumed and answering."); }, 60s)) << [&] {
    std::string all;
    for (const std::string& item : shown()) all += item + "\n";
    return all;
  }();
  std::vector<std::string> items = shown();
  ASSERT_GE(items.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(items.end() - 2, items.end()),
            (std::vector<std::string>{"user:and now?", "text:Resumed and answering."}));
  // Shown once each: the transcript holds them now, the chat log's copies stay out.
  EXPECT_EQ(std::count(items.begin(), items.end(), "user:and now?"), 1);
  EXPECT_EQ(std::count(items.begin(), items.end(), "text:Resumed and answering."), 1);

  // The resume continued the same session, with the whole conversation, in the chat's folder.
  std::vector<json> bodies = api_.messageBodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[2]["messages"].dump().find("hi-there"), std::string::npos);
  EXPECT_NE(bodies[2]["messages"].dump().find("and now?"), std::string::npos);
  bool resumedLine = false;
  for (const json& line : readJsonLines(claude_->transcript(folder_, id))) {
    if (line.value("type", "") == "user" &&
        line["message"].dump().find("and now?") != std::string::npos) {
      resumedLine = true;
      EXPECT_EQ(line.value("cwd", ""), folder_.string());
    }
  }
  EXPECT_TRUE(resumedLine);
  EXPECT_TRUE(api_.refusedTunnels().empty());
}

TEST_F(ClaudeChat, ALongFirstPromptStillGivesTheChatsFolderAndClient) {
  std::string prompt(9000, 'x');
  prompt.replace(0, 6, "Long: ");
  std::string id = startChat(prompt);
  ASSERT_EQ(id.size(), 36u);
  ASSERT_GT(fs::file_size(claude_->transcript(folder_, id)), 16384u);
  openChat(id, true);
  json saved = state()["savedChats"][id];
  EXPECT_EQ(saved["cwd"], folder_.string());
  EXPECT_EQ(saved["client"], "sdk-cli");
  EXPECT_EQ(saved["isCli"], true);
  // A terminal chat: opening it starts no desktop app, it tells how to reopen it in its folder.
  json opened = json::parse(
      post(server_, "/api/op", json{{"op", {{"op", "open-session"}, {"session", id}}}}.dump())
          .body);
  EXPECT_EQ(opened["opened"], false);
  EXPECT_TRUE(opened["error"].get<std::string>().ends_with("cd '" + folder_.string() +
                                                           "' && claude --resume " + id))
      << opened.dump();
}

// The line's chain of "parentUuid" back to the start of the transcript.
std::vector<json> ancestry(const std::vector<json>& lines, const json& leaf) {
  std::map<std::string, json> byUuid;
  for (const json& line : lines) {
    if (line.value("uuid", json()).is_string()) byUuid[line["uuid"]] = line;
  }
  std::vector<json> chain{leaf};
  while (chain.back().value("parentUuid", json()).is_string()) {
    auto parent = byUuid.find(chain.back()["parentUuid"]);
    if (parent == byUuid.end()) break;
    chain.push_back(parent->second);
  }
  return chain;
}

TEST_F(ClaudeChat, TwoQuickSaysGiveOneLinearConversationInTheTranscriptsFolder) {
  api_.enqueue(FakeReply::text("First answer."));
  std::string id = startChat("hello");
  ASSERT_EQ(id.size(), 36u);
  // Not a saved chat: the server knows it by its transcript alone, whose folder it resumes in.
  openChat(id, false);

  api_.hold();
  api_.enqueue(FakeReply::text("Reply one."));
  api_.enqueue(FakeReply::text("Reply two."));
  say(id, "message one");
  ASSERT_TRUE(api_.waitForMessageRequests(2, std::chrono::seconds(60)));
  say(id, "message two");
  EXPECT_TRUE(shows("user:message two"));
  // The second run waits for the first: no second request while the first is held.
  EXPECT_FALSE(api_.waitForMessageRequests(3, std::chrono::milliseconds(1500)));
  api_.release();
  ASSERT_TRUE(waitUntil([&] { return shows("text:Reply two."); }, 60s));
  EXPECT_EQ(api_.mostAtOnce(), 1u);

  std::vector<json> lines = readJsonLines(claude_->transcript(folder_, id));
  json leaf;
  for (const json& line : lines) {
    if (line.value("type", "") == "assistant") leaf = line;
  }
  ASSERT_TRUE(leaf.is_object());
  std::string history;
  for (const json& line : ancestry(lines, leaf)) {
    if (line.contains("message")) history += line["message"].dump();
    EXPECT_EQ(line.value("cwd", folder_.string()), folder_.string());
  }
  // The newest reply descends from both exchanges, the first prompt included.
  for (const char* text :
       {"hello", "First answer.", "message one", "Reply one.", "message two", "Reply two."}) {
    EXPECT_NE(history.find(text), std::string::npos) << text;
  }
  std::vector<std::string> items = shown();
  EXPECT_EQ(std::count(items.begin(), items.end(), "user:message one"), 1);
  EXPECT_EQ(std::count(items.begin(), items.end(), "text:Reply one."), 1);
}

// Every headless resume is a delivery the controller records: "sent" when it starts, then
// "delivered" when Claude Code answered, or "failed" with why.
TEST_F(ClaudeChat, EveryHeadlessResumeIsADeliveryWithItsOutcome) {
  auto deliveryLine = [&](const std::string& chat, const std::string& state) {
    return waitUntil(
        [&] {
          for (const std::string& line : server_.process->lines()) {
            json parsed = json::parse(line, nullptr, false);
            if (!parsed.is_object() || parsed["type"] != "op") continue;
            const json& op = parsed["op"];
            if (op["op"] == "resume-delivery" && op["session"] == chat && op["state"] == state) {
              return true;
            }
          }
          return false;
        },
        60s, 50ms);
  };
  auto noteOf = [&](const std::string& chat, const std::string& state) {
    for (const std::string& line : server_.process->lines()) {
      json parsed = json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed["type"] == "op" && parsed["op"]["session"] == chat &&
          parsed["op"]["state"] == state) {
        EXPECT_EQ(parsed["op"]["kind"], "say");
        EXPECT_EQ(parsed["op"]["id"], "page-1");
        return parsed["op"]["note"].get<std::string>();
      }
    }
    return std::string("(none)");
  };
  api_.enqueue(FakeReply::text("First."));
  std::string id = startChat("begin");
  openChat(id, true);
  api_.enqueue(FakeReply::text("Resumed."));
  auto sayWithId = [&](const std::string& chat) {
    EXPECT_EQ(
        post(server_, "/api/op",
             json{{"op", {{"op", "say"}, {"id", "page-1"}, {"session", chat}, {"text", "go on"}}}}
                 .dump())
            .status,
        204);
  };
  sayWithId(id);
  ASSERT_TRUE(deliveryLine(id, "sent"));
  ASSERT_TRUE(deliveryLine(id, "delivered")) << "no outcome of the resume";
  EXPECT_EQ(noteOf(id, "delivered"), "");
  EXPECT_NE(noteOf(id, "sent"), "");

  // A chat Claude Code does not know (saved with its folder, no transcript): the resume fails.
  std::string unknown = "0f0e0d0c-0b0a-4909-8807-060504030201";
  ASSERT_EQ(
      post(server_, "/api/state",
           json{{"state",
                 {{"savedChats", {{unknown, {{"client", "sdk-cli"}, {"cwd", folder_.string()}}}}}}}}
               .dump())
          .status,
      204);
  sayWithId(unknown);
  ASSERT_TRUE(deliveryLine(unknown, "failed")) << "a failed resume is not told as failed";
  EXPECT_NE(noteOf(unknown, "failed").find("Claude Code ended with status"), std::string::npos)
      << noteOf(unknown, "failed");
}

}  // namespace
}  // namespace corvane::test
