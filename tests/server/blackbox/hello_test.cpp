// Agent hello, saved chats on disk and progress lines.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;

// Runs a server for each test, posts hellos, deliveries, progress reports and ops to it, and
// checks what they leave behind. The effects are read in three places: the state document that
// snapshot() fetches, saved-chats.json in the server's folder, and the lines or events the server
// sends out. Tests that look at the session list first post a state document, then the hellos
// whose merging, order or removal they check. ServerOnFolder serves the restart test, where
// servers run one after another on the same files.
json snapshot(const StartedServer& server) {
  return json::parse(get(server, "/api/state").body)["state"];
}

TEST(Hello, NoIdIsRefused) {
  auto server = startServer();
  // An absent id, an empty one, a number and a body that is not an object all get the same answer.
  for (std::string body : {"{}", R"({"id":""})", R"({"id":5})", "[]"}) {
    Response response = post(server, "/api/hello", body);
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_EQ(response.body, "no id");
  }
}

TEST(Hello, AnswerCarriesHostVersionAndRunsInKeyOrder) {
  // The bodies are compared as text, so key order and number form count: keys come back sorted,
  // the configured 2 returns as 2.0, and a server without these settings answers null and 0.0.
  auto server = startServer({.extraConfig = R"("version":2,"host":{"name":"ctl","chat":"c"})"});
  EXPECT_EQ(post(server, "/api/hello", R"({"id":"a"})").body,
            R"({"host":{"chat":"c","name":"ctl"},"ok":true,"runs":[],"version":2.0})");
  auto bare = startServer();
  EXPECT_EQ(post(bare, "/api/hello", R"({"id":"a"})").body,
            R"({"host":null,"ok":true,"runs":[],"version":0.0})");
}

TEST(Hello, KeepRulesAcrossHellos) {
  auto server = startServer();
  post(server, "/api/state", R"({"state":{}})");
  post(server, "/api/hello",
       R"({"id":"s1","label":"first","client":"cli","hookControlled":true,"isCli":true,"active":2,"uiBridge":true})");
  // An empty label, as from a hook that ran before the transcript held the prompt, keeps the
  // known one; a new label replaces it.
  post(server, "/api/hello",
       R"({"id":"s1","label":"","hookControlled":false,"active":1.5,"isCli":"yes"})");
  json sessions = snapshot(server)["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  // Each field merges by its own rule. The second hello sends hookControlled false and isCli
  // "yes", yet both stay true; active does go down, from 2 to 1.5; client and uiBridge, which it
  // leaves out, keep their first values.
  EXPECT_EQ(sessions[0], json::parse(R"({"active":1.5,"claimed":0.0,"client":"cli","cwd":"",
      "hookControlled":true,"id":"s1","isCli":true,"label":"first","model":"","uiBridge":true})"));
  post(server, "/api/hello", R"({"id":"s1","label":"second"})");
  EXPECT_EQ(snapshot(server)["sessions"][0]["label"], "second");
}

TEST(Hello, AFirstHelloWithoutALabelTakesTheSavedChats) {
  auto server = startServer();
  post(server, "/api/state", R"({"state":{"savedChats":{"s2":{"label":"Saved label"}}}})");
  post(server, "/api/hello", R"({"id":"s2","label":""})");
  post(server, "/api/hello", R"({"id":"s3","label":""})");
  json sessions = snapshot(server)["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  // Neither hello gives an activity, so the two sessions tie and sort by id: s2 is first, s3
  // second. Nothing is saved for s3, so its label stays empty.
  EXPECT_EQ(sessions[0]["label"], "Saved label");
  EXPECT_EQ(sessions[1]["label"], "");
}

TEST(Hello, SessionsAreOrderedByActivityThenId) {
  auto server = startServer();
  // The posted document brings its own "sessions", a string here. The list read back must still be
  // the one built from the hellos.
  post(server, "/api/state", R"({"state":{"sessions":"theirs"}})");
  post(server, "/api/hello", R"({"id":"b","active":1})");
  post(server, "/api/hello", R"({"id":"c","active":2})");
  post(server, "/api/hello", R"({"id":"a","active":1})");
  std::vector<std::string> ids;
  // Kept in a variable because, before C++23, a loop directly over snapshot(server)["sessions"]
  // would hold a reference into a temporary that is already destroyed.
  json state = snapshot(server);
  for (const json& s : state["sessions"]) ids.push_back(s["id"]);
  // c leads with activity 2; a and b tie at 1, so a comes first although b said hello earlier.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST(Hello, FieldsAreCutByCharacters) {
  auto server = startServer();
  post(server, "/api/state", R"({"state":{}})");
  std::string label;
  // 170 letters of two bytes each make 340 bytes. Cutting to 160 characters leaves 320 bytes,
  // while a cut at 160 bytes would leave only 80 letters.
  for (int i = 0; i < 170; ++i) label += "é";
  post(server, "/api/hello", R"({"id":"s","label":")" + label + R"(","client":")" +
                                 std::string(50, 'c') + "\"}");
  json session = snapshot(server)["sessions"][0];
  EXPECT_EQ(session["label"].get<std::string>().size(), 320u);  // 160 two-byte letters
  EXPECT_EQ(session["client"], std::string(40, 'c'));
}

TEST(Hello, BroadcastsOnlyWhenTheSessionChanged) {
  auto server = startServer();
  post(server, "/api/state", R"({"state":{}})");
  EventStream stream(server.port, "/api/events?t=" + server.token);
  ASSERT_TRUE(stream.waitForEvents(1));
  post(server, "/api/hello", R"({"id":"s","label":"x"})");
  ASSERT_TRUE(stream.waitForEvents(2));
  post(server, "/api/hello", R"({"id":"s","label":"x","cwd":"/elsewhere"})");  // cwd is not compared
  // This change also shows that the hello before it sent nothing: had the new cwd caused an event,
  // that one would be events[2] and would still carry the label "x".
  post(server, "/api/hello", R"({"id":"s","label":"y"})");
  ASSERT_TRUE(stream.waitForEvents(3));
  auto events = stream.events();
  EXPECT_EQ(json::parse(events[2])["sessions"][0]["label"], "y");
  EXPECT_EQ(events.size(), 3u);
}

TEST(Hello, ClaimSavesTheChatAndWritesTheFileOnlyOnChange) {
  auto server = startServer();
  post(server, "/api/hello", R"({"id":"chat-1","label":"L","claimed":5,"client":"codex"})");
  auto file = server.serverDir() / "saved-chats.json";
  EXPECT_EQ(readFile(file),
            R"({"chat-1":{"claimed":5.0,"client":"codex","id":"chat-1","isCli":false,"label":"L"}})");
  auto written = std::filesystem::last_write_time(file);
  // Moving the file's time back an hour makes a rewrite visible even where file times are coarse:
  // any write would set it to the present, so an unchanged old time means no write.
  std::filesystem::last_write_time(file, written - std::chrono::hours(1));
  post(server, "/api/hello", R"({"id":"chat-1","label":"L","claimed":5,"client":"codex"})");
  EXPECT_EQ(std::filesystem::last_write_time(file), written - std::chrono::hours(1));
  post(server, "/api/hello", R"({"id":"chat-1","label":"M","claimed":5})");
  EXPECT_NE(readFile(file).find("\"label\":\"M\""), std::string::npos);
}

TEST(Hello, DocumentClaimSavesTheChat) {
  auto server = startServer();
  post(server, "/api/state", R"({"state":{"chats":{"chat-7":7}}})");
  // The hello itself claims 0. The 7.0 in the file can only come from the posted document's
  // "chats" entry for this id.
  post(server, "/api/hello", R"({"id":"chat-7","claimed":0,"client":"codex"})");
  EXPECT_NE(readFile(server.serverDir() / "saved-chats.json").find(R"("claimed":7.0)"),
            std::string::npos);
}

TEST(Hello, QueuedRunsAreHandedOutOnceAndPeekLeavesThem) {
  auto server = startServer();
  // Six runs are queued but five are handed out: the oldest, t1, is dropped, so the list runs from
  // t2 to t6. The string "yes" does not count as true, hence "plain":false below.
  for (int i = 1; i <= 6; ++i) {
    Response queued = post(server, "/api/deliver",
                           R"({"to":"agent","task":"t)" + std::to_string(i) + R"(","plain":"yes"})");
    ASSERT_EQ(queued.status, 200) << queued.body;
  }
  // The peek must come before the plain hello: it gets an empty list although runs are waiting,
  // and the next hello still receives them.
  EXPECT_EQ(json::parse(post(server, "/api/hello", R"({"id":"agent","peek":true})").body)["runs"],
            json::array());
  json runs = json::parse(post(server, "/api/hello", R"({"id":"agent"})").body)["runs"];
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[0], json::parse(R"({"effort":"","flow":null,"model":"","plain":false,"task":"t2","text":""})"));
  EXPECT_EQ(runs[4]["task"], "t6");
  EXPECT_EQ(json::parse(post(server, "/api/hello", R"({"id":"agent"})").body)["runs"], json::array());
}

// A server on a folder of the test's choosing, so that a second one can start on the same files.
class ServerOnFolder {
 public:
  explicit ServerOnFolder(const std::filesystem::path& dir)
      : process_({.input = "{\"token\":\"abcdefghijklmnop\",\"dir\":\"" + dir.string() +
                           "\",\"port\":" + std::to_string(unusedPort()) + "}"}) {
    auto line = process_.waitForLine("listening");
    // Throws because a constructor cannot use gtest's ASSERT macros, which return from the
    // function. Without this line there is no port to send requests to.
    if (!line) throw std::runtime_error("the server did not start listening");
    port_ = static_cast<std::uint16_t>(json::parse(*line)["port"].get<int>());
  }
  Response send(std::string_view method, std::string_view path, std::string body = "") {
    RequestOptions options{.token = "abcdefghijklmnop"};
    options.body = std::move(body);
    return request(port_, method, path, options);
  }
  json savedChats() {
    // The posted document holds no saved chats, so what the next request returns is the server's
    // own record of them.
    send("POST", "/api/state", R"({"state":{}})");
    return json::parse(send("GET", "/api/state").body)["state"]["savedChats"];
  }

 private:
  ServerProcess process_;
  std::uint16_t port_ = 0;
};

// Keeps the server's order, so comparing the result checks the sorting as well as which sessions
// are present.
std::vector<std::string> liveIds(const StartedServer& server) {
  std::vector<std::string> ids;
  json state = snapshot(server);
  for (const json& session : state["sessions"]) ids.push_back(session["id"]);
  return ids;
}

// The live list drops a session within 2 s of its end, whether its agent reports the end or its
// process is simply gone; other sessions stay.
TEST(LiveList, AnEndedSessionLeavesWithinTwoSeconds) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "the agent's process here is a Linux one";
  auto server = startServer();
  post(server, "/api/state", R"({"state":{}})");
  pid_t agent = fork();
  if (agent == 0) {
    pause();
    // _exit ends the child without running the exit handlers and buffer flushes it inherited from
    // the test process.
    _exit(0);
  }
  ASSERT_GT(agent, 0);
  post(server, "/api/hello", json{{"id", "by-process"}, {"pid", agent}}.dump());
  // This session carries the test's own pid, which lives throughout, so only the report can end
  // it. "stays" gives no pid at all.
  post(server, "/api/hello", json{{"id", "by-report"}, {"pid", getpid()}}.dump());
  post(server, "/api/hello", R"({"id":"stays"})");
  EXPECT_EQ(liveIds(server), (std::vector<std::string>{"by-process", "by-report", "stays"}));

  EventStream events(server.port, "/api/events?t=" + server.token);
  ASSERT_TRUE(events.waitForEvents(1));
  kill(agent, SIGKILL);
  // A killed child remains a zombie, and its pid still exists, until it is waited for. Only after
  // this call is the process really gone, so the two seconds are counted from here.
  waitpid(agent, nullptr, 0);
  auto ended = std::chrono::steady_clock::now();
  // The page sees it: a state event without the session.
  EXPECT_TRUE(waitUntil(
      [&] {
        std::vector<std::string> seen = events.events();
        // back() needs at least one event, which the wait for the first event above ensures.
        return seen.back().find("by-process") == std::string::npos;
      },
      2s));
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 2s);
  EXPECT_EQ(liveIds(server), (std::vector<std::string>{"by-report", "stays"}));

  // A report that is not the end leaves the session; the end removes it at once.
  post(server, "/api/progress", R"({"from":"by-report","status":"idle"})");
  EXPECT_EQ(liveIds(server), (std::vector<std::string>{"by-report", "stays"}));
  post(server, "/api/progress", R"({"from":"by-report","status":"ended","step":"clear"})");
  EXPECT_EQ(liveIds(server), (std::vector<std::string>{"stays"}));
  EXPECT_TRUE(server.process->waitForLine(
      R"("from":"by-report","note":"","op":"progress","status":"ended")"));
}

TEST(SavedChats, SurviveARestartWithAnyValueType) {
  TempDir dir;
  auto file = dir / "saved-chats.json";
  writeFile(file, R"({"n":5,"o":{"id":"o","x":[1]}})");
  {
    ServerOnFolder server(dir.path());
    EXPECT_EQ(server.savedChats(), json::parse(R"({"n":5,"o":{"id":"o","x":[1]}})"));
    // Deleting the number-valued entry rewrites the file with the other one unchanged.
    EXPECT_EQ(server.send("POST", "/api/op", R"({"op":{"op":"delete-chat","session":"n"}})").status,
              204);
    EXPECT_EQ(readFile(file), R"({"o":{"id":"o","x":[1]}})");
  }
  // The block above has ended the first server, so this one can learn of the deletion only from
  // the file.
  EXPECT_EQ(ServerOnFolder(dir.path()).savedChats(), json::parse(R"({"o":{"id":"o","x":[1]}})"));
  // Valid JSON that is not an object counts as no saved chats, and the server still starts.
  writeFile(file, R"([1,2])");
  EXPECT_EQ(ServerOnFolder(dir.path()).savedChats(), json::object());
}

TEST(SavedChats, DeletingTheLastChatLeavesAnEmptyObject) {
  auto server = startServer();
  post(server, "/api/hello", R"({"id":"only","claimed":1,"client":"codex"})");
  post(server, "/api/op", R"({"op":{"op":"delete-chat","session":"only"}})");
  // The file stays in place holding an empty object; it is not removed with its last entry.
  EXPECT_EQ(readFile(server.serverDir() / "saved-chats.json"), "{}");
  EXPECT_TRUE(server.process->waitForLine(R"({"op":{"op":"delete-chat","session":"only"},"rev":null,"type":"op"})"));
}

TEST(Progress, OneLinePerReportWithAllFields) {
  auto server = startServer();
  // An empty report is accepted too and still prints a line, with every field an empty string.
  EXPECT_EQ(post(server, "/api/progress", "{}").status, 204);
  EXPECT_EQ(post(server, "/api/progress",
                 R"({"from":"a","step":"s","status":")" + std::string(25, 'x') + R"(","note":1})")
                .status,
            204);
  EXPECT_TRUE(server.process->waitForLine(
      R"({"op":{"from":"","note":"","op":"progress","status":"","step":""},"type":"op"})"));
  // The status of 25 letters is cut to 20, and the note, a number rather than a string, becomes
  // empty.
  EXPECT_TRUE(server.process->waitForLine(R"({"op":{"from":"a","note":"","op":"progress","status":")" +
                                          std::string(20, 'x') + R"(","step":"s"},"type":"op"})"));
}

}  // namespace
}  // namespace corvane::test
