// POST /api/wait, the idle waiter's held request: one per session, ended by the server whenever
// it is no longer wanted, and handed the session's queued runs once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void hello(const StartedServer& server, const std::string& id, json extra = json::object()) {
  extra["id"] = id;
  ASSERT_EQ(post(server, "/api/hello", extra.dump()).status, 200);
}

// A waiter held in the background; its answer once the server gives it.
std::future<Response> startWaiting(const StartedServer& server, const std::string& id) {
  std::string body = json{{"id", id}}.dump();
  return std::async(std::launch::async,
                    [&server, body] { return post(server, "/api/wait", body); });
}

// The answer, once the waiter has ended (within a bound).
json answerOf(std::future<Response>& waiter, std::chrono::seconds limit = 5s) {
  if (waiter.wait_for(limit) != std::future_status::ready) return "still waiting";
  Response answer = waiter.get();
  if (answer.status != 200) return answer.status;
  return json::parse(answer.body);
}

bool stillWaiting(std::future<Response>& waiter, std::chrono::milliseconds look = 300ms) {
  return waiter.wait_for(look) != std::future_status::ready;
}

TEST(Wait, OneWaiterPerSessionTakesTheQueuedRunsOnce) {
  auto server = startServer();
  hello(server, "s1");
  auto first = startWaiting(server, "s1");
  ASSERT_TRUE(stillWaiting(first));
  // A newer waiter of the session ends the first one.
  auto second = startWaiting(server, "s1");
  EXPECT_EQ(answerOf(first), (json{{"ended", "replaced"}, {"ok", true}, {"runs", json::array()}}));
  ASSERT_TRUE(stillWaiting(second));
  // Another session's run or a peeking hello leaves it waiting.
  post(server, "/api/deliver", json{{"to", "other"}, {"text", "not for s1"}}.dump());
  hello(server, "s1", {{"peek", true}});
  ASSERT_TRUE(stillWaiting(second));

  post(server, "/api/deliver",
       json{{"to", "s1"}, {"task", "Shown"}, {"text", "For the idle session"}}.dump());
  json answer = answerOf(second);
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  EXPECT_FALSE(answer.contains("ended"));
  ASSERT_EQ(answer["runs"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["runs"][0]["text"], "For the idle session");
  // Taken: the next Stop hello and the next waiter find nothing; the waiter waits again.
  EXPECT_EQ(json::parse(post(server, "/api/hello", R"({"id":"s1"})").body)["runs"], json::array());
  auto third = startWaiting(server, "s1");
  EXPECT_TRUE(stillWaiting(third));
  post(server, "/api/progress", R"({"from":"s1","status":"ended"})");
  EXPECT_EQ(answerOf(third)["ended"], "session gone");
}

// At a Stop the waiter it starts may ask before the Stop's own hello: what was queued while the
// session worked is left for that hello, which goes on with it in the same turn.
TEST(Wait, LeavesWhatWasQueuedWhileWorkingToTheStop) {
  auto server = startServer();
  hello(server, "s1", {{"active", 1}, {"peek", true}});
  post(server, "/api/deliver", json{{"to", "s1"}, {"text", "queued while working"}}.dump());
  auto waiter = startWaiting(server, "s1");
  ASSERT_TRUE(stillWaiting(waiter));
  json stop = json::parse(post(server, "/api/hello", R"({"id":"s1","active":0})").body);
  ASSERT_EQ(stop["runs"].size(), 1u) << stop.dump();
  EXPECT_EQ(stop["runs"][0]["text"], "queued while working");
  ASSERT_TRUE(stillWaiting(waiter));
  // What comes once the session is idle is the waiter's.
  post(server, "/api/deliver", json{{"to", "s1"}, {"text", "for the idle session"}}.dump());
  json answer = answerOf(waiter);
  ASSERT_TRUE(answer.is_object()) << answer.dump();
  ASSERT_EQ(answer["runs"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["runs"][0]["text"], "for the idle session");
}

// The waiter ends when the session works again, ends, or its process goes; a session that is not
// live gets none.
TEST(Wait, EndsWhenTheSessionIsNoLongerIdleAtItsPrompt) {
  auto server = startServer();
  EXPECT_EQ(
      answerOf(*std::make_unique<std::future<Response>>(startWaiting(server, "nobody")))["ended"],
      "not live");

  hello(server, "working");
  auto works = startWaiting(server, "working");
  ASSERT_TRUE(stillWaiting(works));
  // The person typed a prompt: UserPromptSubmit's hello says the session is active.
  hello(server, "working", {{"active", 1}, {"peek", true}});
  EXPECT_EQ(answerOf(works)["ended"], "replaced");

  hello(server, "ends");
  auto ends = startWaiting(server, "ends");
  ASSERT_TRUE(stillWaiting(ends));
  post(server, "/api/progress", R"({"from":"ends","status":"ended"})");
  EXPECT_EQ(answerOf(ends)["ended"], "session gone");

  if (serverIsWindowsBuild()) GTEST_SKIP() << "the rest names Linux processes";
  // The same process goes on in another session (after /clear): the earlier one's waiter ends.
  hello(server, "before-clear", {{"pid", getpid()}});
  auto cleared = startWaiting(server, "before-clear");
  ASSERT_TRUE(stillWaiting(cleared));
  hello(server, "other-process", {{"pid", getpid() + 1}});
  ASSERT_TRUE(stillWaiting(cleared));
  hello(server, "after-clear", {{"pid", getpid()}});
  EXPECT_EQ(answerOf(cleared)["ended"], "replaced");

  pid_t agent = fork();
  if (agent == 0) {
    pause();
    _exit(0);
  }
  hello(server, "by-process", {{"pid", agent}});
  auto byProcess = startWaiting(server, "by-process");
  ASSERT_TRUE(stillWaiting(byProcess));
  kill(agent, SIGKILL);
  waitpid(agent, nullptr, 0);
  EXPECT_EQ(answerOf(byProcess)["ended"], "session gone");
}

// Held waiters are bounded, so that idle sessions never take the connections that hellos and
// health checks need.
TEST(Wait, HeldWaitersLeaveRoomForEveryoneElse) {
  auto server = startServer();
  constexpr int bound = 64;
  std::vector<std::future<Response>> waiters;
  for (int i = 0; i < bound; ++i) {
    hello(server, "idle-" + std::to_string(i));
    waiters.push_back(startWaiting(server, "idle-" + std::to_string(i)));
    // Each is held before the next comes (a waiter answers at once only when refused).
    ASSERT_TRUE(stillWaiting(waiters.back(), 20ms)) << i;
  }
  // Once every waiter is held, one more is refused (a probe that was held meanwhile is ended by
  // its session working).
  hello(server, "one-more");
  ASSERT_TRUE(waitUntil(
      [&] {
        auto probe = startWaiting(server, "one-more");
        if (!stillWaiting(probe)) return answerOf(probe) == 429;
        hello(server, "one-more", {{"active", 1}, {"peek", true}});
        answerOf(probe);
        return false;
      },
      10s));
  EXPECT_EQ(request(server.port, "GET", "/api/health").status, 200);
  hello(server, "another");
  for (auto& waiter : waiters) EXPECT_TRUE(stillWaiting(waiter, 0ms));
  // A session's newer waiter takes its own place, not another's.
  auto again = startWaiting(server, "idle-0");
  EXPECT_EQ(answerOf(waiters[0])["ended"], "replaced");
  for (int i = 0; i < bound; ++i)
    post(server, "/api/progress",
         json{{"from", "idle-" + std::to_string(i)}, {"status", "ended"}}.dump());
  EXPECT_EQ(answerOf(again)["ended"], "session gone");
  for (std::size_t i = 1; i < waiters.size(); ++i)
    EXPECT_EQ(answerOf(waiters[i])["ended"], "session gone");
}

// The connector's waiting mode, `corvane_hook --wait` as the Stop hook runs it in the background:
// its standard error joined to its output, so that the woken message shows.
class ConnectorWaiter : public testing::Test {
 protected:
  std::unique_ptr<ServerProcess> start(const std::string& session, const std::string& entrypoint) {
    fs::path script = dir_.path() / ("wait-" + std::to_string(scripts_++));
    writeScript(script, "#!/bin/sh\n'" + std::string(CORVANE_HOOK_BINARY) +
                            "' --wait 2>&1\nstatus=$?\necho\nexit $status\n");
    std::string payload = json{{"session_id", session}, {"hook_event_name", "Stop"}}.dump();
    return std::make_unique<ServerProcess>(ServerOptions{
        .input = payload,
        .environment = {{"CORVANE_LIVE_FILE", (server_.serverDir() / "live.json").string()},
                        {"CLAUDE_CODE_ENTRYPOINT", entrypoint}},
        .program = script});
  }
  std::string output(ServerProcess& process) {
    // The script ends what the connector printed with a line break of its own.
    std::string text;
    for (const std::string& line : process.lines()) text += (text.empty() ? "" : "\n") + line;
    return text;
  }
  StartedServer server_ = startServer();
  TempDir dir_;
  int scripts_ = 0;
};

TEST_F(ConnectorWaiter, WakesAnInteractiveSessionWithItsMessageAndLeavesPrintModeAtOnce) {
  hello(server_, "s1");
  // A -p run waits for its hooks: there the waiter returns at once, silently.
  auto printMode = start("s1", "sdk-cli");
  EXPECT_EQ(printMode->waitForExit(2s), 0);
  EXPECT_EQ(output(*printMode), "");

  auto waiter = start("s1", "cli");
  post(server_, "/api/deliver",
       json{{"to", "s1"},
            {"task", "Look"},
            {"text", "Look at the logs"},
            {"flow", {{"delivery", "d9"}}}}
           .dump());
  EXPECT_EQ(waiter->waitForExit(5s), 2);
  EXPECT_EQ(output(*waiter), "Look at the logs");
  // The delivery is reported taken, and the session working on it.
  EXPECT_TRUE(server_.process->waitForLine(R"("status":"delivered","step":"d9")", 5s));

  // Ended by the server (the session works again): exit 0, nothing shown.
  auto ended = start("s1", "cli");
  ASSERT_TRUE(waitUntil(
      [&] {
        hello(server_, "s1", {{"active", 1}, {"peek", true}});
        return !ended->running();
      },
      5s));
  EXPECT_EQ(ended->waitForExit(2s), 0);
  EXPECT_EQ(output(*ended), "");
}

}  // namespace
}  // namespace corvane::test
