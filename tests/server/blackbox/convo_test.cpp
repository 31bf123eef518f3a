// The snapshot's saved chats and conversation, and live updates of the open transcript.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Creates the directories but not the file, so a test can write the transcript straight away, or
// leave it out to have none. The chat id is a directory name in the path, so it must match the id
// the test posts as the conversation's chat.
fs::path antigravityTranscript(const StartedServer& server, std::string_view chat) {
  fs::path path = server.home() / ".gemini/antigravity/brain" / chat /
                  ".system_generated/logs/transcript.jsonl";
  fs::create_directories(path.parent_path());
  return path;
}

// Asks the server afresh on each call, so two calls around a change show its effect. The status is
// checked with EXPECT because ASSERT returns without a value and only compiles in void functions.
json stateOf(const StartedServer& server) {
  Response response = get(server, "/api/state");
  EXPECT_EQ(response.status, 200);
  return json::parse(response.body)["state"];
}

TEST(Convo, SnapshotCompletesSavedChatsAndShowsTheTranscript) {
  auto server = startServer();
  writeFile(
      antigravityTranscript(server, "ag1"),
      R"({"type":"USER_INPUT","content":"<USER_REQUEST>hello</USER_REQUEST>"})"
      "\n"
      R"({"type":"PLANNER_RESPONSE","tool_calls":[{"name":"run","args":{"CommandLine":"ls"}}],"content":"done"})"
      "\n");
  ASSERT_EQ(
      post(server, "/api/state",
           R"({"state":{"savedChats":{"ag1":{"label":"A","claimed":2}},"chats":{"c2":3,"c3":0},)"
           R"("convo":{"chat":"ag1","items":[],"note":"n"}}})")
          .status,
      204);
  json state = stateOf(server);
  // Comparing the dumped text works because nlohmann's json keeps object keys sorted. The saved
  // ag1 keeps its label and gains the remaining fields, its claimed 2 coming back as 2.0. From the
  // chats map, c2 with 3 becomes an entry, while c3 with 0 does not appear.
  EXPECT_EQ(state["savedChats"].dump(),
            R"({"ag1":{"claimed":2.0,"client":"antigravity","hookControlled":true,"id":"ag1",)"
            R"("isCli":false,"label":"A"},"c2":{"claimed":3.0,"id":"c2","isCli":false}})");
  json items = state["convo"]["items"];
  // Two transcript lines give three items: the user's text without its USER_REQUEST tags, then the
  // second line's tool call, then its content. The indexing below relies on this size, hence
  // ASSERT.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["kind"], "user");
  EXPECT_EQ(items[0]["text"], "hello");
  EXPECT_EQ(items[1]["tools"].dump(), R"([{"name":"run","text":"ls"}])");
  EXPECT_EQ(items[2]["text"], "done");
  // The transcript lines carry no times, yet the items must have whole, strictly rising ones.
  EXPECT_TRUE(items[0]["at"].is_number_unsigned());
  EXPECT_LT(items[0]["at"].get<std::uint64_t>(), items[1]["at"].get<std::uint64_t>());
  EXPECT_EQ(state["convo"]["note"], "");

  // A chat the server has nothing for gets the server's note in place of the controller's.
  post(
      server, "/api/state",
      R"({"state":{"convo":{"chat":"c9","note":"This chat's messages aren't on this computer."}}})");
  EXPECT_EQ(stateOf(server)["convo"]["note"],
            "Messages sent through Corvane to this chat appear here.");
}

TEST(Convo, AGrowingTranscriptReachesSubscribers) {
  auto server = startServer();
  fs::path transcript = antigravityTranscript(server, "ag1");
  writeFile(transcript, "{\"type\":\"USER_INPUT\",\"content\":\"first\"}\n");
  EventStream stream(server.port, "/api/events?t=" + server.token);
  post(server, "/api/state", R"({"state":{"convo":{"chat":"ag1"}}})");
  // Waiting for the first line before appending makes the second a change to a transcript
  // subscribers already have, not part of their first view.
  ASSERT_TRUE(stream.waitForText("first"));
  // The temporary stream is flushed and closed at the end of the statement, so the whole line is
  // in the file before the wait begins.
  std::ofstream(transcript, std::ios::app)
      << "{\"type\":\"PLANNER_RESPONSE\",\"content\":\"second\"}\n";
  EXPECT_TRUE(stream.waitForText("second", std::chrono::seconds(6)));
  // A snapshot one client asks for (here GET /api/state) reads the grown file at once; the
  // subscribers still get the change.
  std::ofstream(transcript, std::ios::app)
      << "{\"type\":\"PLANNER_RESPONSE\",\"content\":\"third\"}\n";
  EXPECT_NE(get(server, "/api/state").body.find("third"), std::string::npos);
  EXPECT_TRUE(stream.waitForText("third", std::chrono::seconds(6)));
}

TEST(Convo, ASessionsTranscriptIsShownAndAMissingOneFallsBack) {
  auto server = startServer();
  fs::path own = server.dir->path() / "own.jsonl";
  // Both files serve the same chat id with different texts, so the text shown tells which one was
  // read.
  writeFile(own, "{\"type\":\"USER_INPUT\",\"content\":\"own\"}\n");
  writeFile(antigravityTranscript(server, "s1"), "{\"type\":\"USER_INPUT\",\"content\":\"ag\"}\n");
  post(server, "/api/state", R"({"state":{"convo":{"chat":"s1"}}})");
  ASSERT_EQ(post(server, "/api/hello", json{{"id", "s1"}, {"transcriptPath", own.string()}}.dump())
                .status,
            200);
  EXPECT_EQ(stateOf(server)["convo"]["items"][0]["text"], "own");
  // The same id now names a file that was never created.
  post(server, "/api/hello",
       json{{"id", "s1"}, {"transcriptPath", (server.dir->path() / "gone.jsonl").string()}}.dump());
  EXPECT_EQ(stateOf(server)["convo"]["items"][0]["text"], "ag");
}

TEST(Convo, APipeOrADeviceAsTranscriptNeverHoldsUpTheSnapshot) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "pipes and devices by Linux paths";
  auto server = startServer();
  fs::path pipe = server.dir->path() / "pipe.jsonl";
  // Without the pipe the path would merely be missing, and the checks below could pass without
  // testing one.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  post(server, "/api/state", R"({"state":{"convo":{"chat":"s1","note":"n"}}})");
  // A pipe nobody writes to would block the reader, /dev/zero would never end: neither is read,
  // and the hello and the snapshot answer at once.
  for (fs::path path : {pipe, fs::path("/dev/zero")}) {
    ASSERT_EQ(
        post(server, "/api/hello", json{{"id", "s1"}, {"transcriptPath", path.string()}}.dump())
            .status,
        200)
        << path;
    json convo = stateOf(server)["convo"];
    EXPECT_EQ(convo["note"], "n") << path;
    // Looks for the key first, since indexing a missing one in a mutable json inserts a null.
    EXPECT_TRUE(!convo.contains("items") || convo["items"].empty()) << path;
  }
}

}  // namespace
}  // namespace corvane::test
