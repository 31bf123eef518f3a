// Asks of waiting agents: POST /api/ask held open by the connector, the pending ask in the
// session's record, POST /api/answer from the page, and the ask withdrawn when the agent goes on
// without it. Then the connector itself with a PermissionRequest, as Claude Code runs it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path hookBinary = CORVANE_HOOK_BINARY;

// POST /api/ask as the connector sends it: its sending side stays open while it waits, since a
// peer's end of stream is how the server learns that the hook has gone.
Response heldPost(const StartedServer& server, const std::string& body) {
  // Blocks until the reply is complete, which for an ask means until someone decides it, so tests
  // call this through holdAsk on a thread of its own.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    // A failed connection gives a default Response and no test failure here; the caller notices it
    // from the status or body it expects.
    return {};
  }
  // With "connection: close" the server's end of stream marks the end of the reply, which is what
  // stops the read loop. Nothing shuts down the sending side after the request, because the server
  // would take that as the hook having gone and withdraw the ask.
  std::string text =
      "POST /api/ask HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(server.port) +
      "\r\nx-corvane-token: " + server.token +
      "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\nconnection: close\r\n\r\n" + body;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string raw;
  char buffer[4096];
  pollfd wait{fd, POLLIN, 0};
  // The ten seconds bound each wait for more bytes, not the whole exchange. A timeout (0) or an
  // error (-1) ends the loop, so an ask that nobody decides in that time comes back with nothing
  // received; tests have to decide or withdraw it sooner.
  while (::poll(&wait, 1, 10000) == 1) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // An empty or unparsable reply becomes a default Response, so the thread behind holdAsk still
  // finishes and its future becomes ready.
  return parseResponse(raw).value_or(Response{});
}

json bashAsk(const std::string& session) {
  // json::array keeps the suggestions a list although there is one entry; the test that reads
  // ask["suggestions"][0] depends on that.
  return {{"id", session},
          {"kind", "permission"},
          {"tool", "Bash"},
          {"summary", "Bash: touch /tmp/f1"},
          {"input", {{"command", "touch /tmp/f1"}, {"description", "Make f1"}}},
          {"suggestions", json::array({{{"text", "Allow access to /tmp for this session"},
                                        {"raw",
                                         {{"type", "addDirectories"},
                                          {"directories", {"/tmp"}},
                                          {"destination", "session"}}}}})}};
}

// Each test gets a fresh fixture and so its own server, with session s1 already announced. Futures
// from holdAsk wait in their destructor for their thread, so a test that returns early with an ask
// still held pauses until heldPost gives up.
class Asks : public testing::Test {
 protected:
  void SetUp() override {
    post(server_, "/api/state", R"({"state":{}})");
    hello("s1");
  }
  void hello(const std::string& id) {
    // A fatal failure leaves only this helper. From SetUp it keeps the test body from running, but
    // in a test body the lines after the call still run.
    ASSERT_EQ(post(server_, "/api/hello", json{{"id", id}, {"active", 1}}.dump()).status, 200);
  }
  json session(const std::string& id) {
    // Fetches the state anew on every call, so polling helpers see changes; a copy kept by a test
    // does not follow the server.
    json state = json::parse(get(server_, "/api/state").body)["state"];
    for (const json& entry : state["sessions"]) {
      if (entry["id"] == id) return entry;
    }
    // Null stands for a session that is not listed. Callers look at is_object() or contains(),
    // which are both false for null.
    return nullptr;
  }
  // The pending ask of the session once it shows, or null.
  json pendingAsk(const std::string& id, std::chrono::milliseconds limit = 3s) {
    json ask;
    waitUntil(
        [&] {
          json entry = session(id);
          // A missing session and a session without an ask both give null, which keeps the polling
          // going. The value from the last poll is the one returned.
          ask = entry.is_object() && entry.contains("ask") ? entry["ask"] : json();
          return !ask.is_null();
        },
        limit);
    // Running out of time gives null without failing the test, so callers assert is_object()
    // before they use the ask's id.
    return ask;
  }
  bool askGone(const std::string& id, std::chrono::milliseconds limit) {
    // Also holds when the session itself is no longer listed, since contains() on null is false.
    return waitUntil([&] { return !session(id).contains("ask"); }, limit);
  }
  std::future<Response> holdAsk(const json& body) {
    // std::launch::async makes the request start now; a deferred one would not be sent until
    // get(), and wait_for would never report ready. The body is serialized before the thread
    // starts, so the caller may change or drop its json.
    return std::async(std::launch::async,
                      [this, text = body.dump()] { return heldPost(server_, text); });
  }
  Response answer(const json& body) { return post(server_, "/api/answer", body.dump()); }

  StartedServer server_ = startServer();
};

TEST_F(Asks, ThePendingAskIsListedAndEachDecisionReachesTheHeldRequest) {
  // What the page posts, without the ids, and the whole body the held request must then get.
  // Fields the page leaves out are filled in: {"decision":"allow"} arrives with message "" and
  // answers null.
  struct Case {
    json answer;
    json received;
  };
  const Case cases[] = {
      {{{"decision", "allow"}}, {{"decision", "allow"}, {"message", ""}, {"answers", nullptr}}},
      {{{"decision", "always"}}, {{"decision", "always"}, {"message", ""}, {"answers", nullptr}}},
      {{{"decision", "deny"}, {"message", "not that file"}},
       {{"decision", "deny"}, {"message", "not that file"}, {"answers", nullptr}}},
      {{{"decision", "allow"}, {"answers", {{"Which color?", "Blue"}}}},
       {{"decision", "allow"}, {"message", ""}, {"answers", {{"Which color?", "Blue"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    // The stream is opened and its first event awaited before the ask is made, so the patch that
    // carries the ask cannot go out before anyone listens.
    EventStream changes(server_.port, "/api/events?changes=1&t=" + server_.token);
    ASSERT_TRUE(changes.waitForEvents(1));
    std::future<Response> held = holdAsk(bashAsk("s1"));
    json ask = pendingAsk("s1");
    ASSERT_TRUE(ask.is_object());
    // The page's stream gets it in the session's patch.
    EXPECT_TRUE(changes.waitForText("\"ask\":" + ask.dump(), 2s)) << changes.received();
    EXPECT_EQ(ask["kind"], "permission");
    EXPECT_EQ(ask["tool"], "Bash");
    EXPECT_EQ(ask["summary"], "Bash: touch /tmp/f1");
    EXPECT_EQ(ask["input"]["command"], "touch /tmp/f1");
    EXPECT_EQ(ask["suggestions"][0]["raw"]["type"], "addDirectories");
    EXPECT_TRUE(ask["id"].is_string() && ask["at"].is_number_unsigned());
    // Shows that the server really holds the request; without this, a reply sent at once would
    // pass the checks below.
    EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout) << "answered before a decision";

    json body = c.answer;
    // The ask's id is made by the server, so it can only be added once the ask shows in the
    // session's record.
    body["id"] = "s1";
    body["ask"] = ask["id"];
    Response answered = answer(body);
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(json::parse(answered.body), json({{"ok", true}}));
    // get() has no time limit, so readiness is asserted first.
    ASSERT_EQ(held.wait_for(3s), std::future_status::ready);
    Response decision = held.get();
    EXPECT_EQ(decision.status, 200);
    EXPECT_EQ(json::parse(decision.body), c.received);
    EXPECT_FALSE(session("s1").contains("ask"));
    // The same answer again gives 409, not the 404 of an ask that never was: the server still
    // knows the id of a decided ask.
    Response again = answer(body);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, "already answered");
  }
}

TEST_F(Asks, AnswersToNoAskAndBadBodiesAreRefused) {
  Response none = answer({{"id", "s1"}, {"ask", "a1-1"}, {"decision", "allow"}});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "no ask");
  EXPECT_EQ(answer({{"id", "nobody"}, {"ask", "a1-1"}, {"decision", "allow"}}).status, 404);

  // A real ask is held through the refusals that follow, so that the waits below can show that
  // none of them decided it.
  std::future<Response> held = holdAsk(bashAsk("s1"));
  json ask = pendingAsk("s1");
  ASSERT_TRUE(ask.is_object());
  EXPECT_EQ(answer({{"id", "s1"}, {"ask", ask["id"]}, {"decision", "maybe"}}).status, 400);
  EXPECT_EQ(answer({{"id", "s1"}, {"ask", "other"}, {"decision", "allow"}}).status, 404);
  EXPECT_EQ(request(server_.port, "POST", "/api/answer", {.body = "{}"}).status, 401);
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout) << "a refused answer decided";

  // Only the kind differs from a valid ask, so the 400 is about the kind.
  json bad = bashAsk("s1");
  bad["kind"] = "wish";
  EXPECT_EQ(post(server_, "/api/ask", bad.dump()).status, 400);
  Response stranger = post(server_, "/api/ask", bashAsk("not-live").dump());
  EXPECT_EQ(stranger.status, 404);
  EXPECT_EQ(stranger.body, "no session");
  EXPECT_EQ(request(server_.port, "POST", "/api/ask", {.body = bashAsk("s1").dump()}).status, 401);
  EXPECT_EQ(held.wait_for(100ms), std::future_status::timeout);
  // Going idle withdraws the ask, which lets the thread behind the future end now and not at
  // heldPost's own time limit.
  post(server_, "/api/progress", json{{"from", "s1"}, {"status", "idle"}}.dump());
  EXPECT_EQ(held.wait_for(1s), std::future_status::ready);
}

TEST_F(Asks, TheAgentGoingOnWithdrawsTheAskAndALateAnswerIsTooLate) {
  // The session's next report, or (empty) its hook going away.
  for (const char* status : {"working", "idle", "ended", ""}) {
    SCOPED_TRACE(status);
    // Announced again in each round, since the "ended" round leaves the session ended for the next
    // one.
    hello("s1");
    std::optional<RawConnection> hook;
    std::future<Response> held;
    json body = bashAsk("s1");
    if (*status) {
      held = holdAsk(body);
    } else {
      // The test has to close this connection itself while no reply has come, which heldPost does
      // not allow; hook.reset() below does it.
      hook.emplace(server_.port);
      std::string text = body.dump();
      hook->send("POST /api/ask HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(server_.port) +
                 "\r\nx-corvane-token: " + server_.token +
                 "\r\ncontent-type: application/json\r\ncontent-length: " +
                 std::to_string(text.size()) + "\r\n\r\n" + text);
    }
    json ask = pendingAsk("s1");
    ASSERT_TRUE(ask.is_object());
    // The dialog's own notification asks the same: the ask stays.
    post(server_, "/api/progress",
         json{{"from", "s1"}, {"status", "needs-input"}, {"step", "permission_prompt"}}.dump());
    EXPECT_EQ(session("s1")["ask"], ask);

    // Started once the ask is known to be pending, so the one-second bound covers the withdrawal
    // and not the time to set it up.
    auto start = std::chrono::steady_clock::now();
    if (*status) {
      post(server_, "/api/progress", json{{"from", "s1"}, {"status", status}}.dump());
      ASSERT_EQ(held.wait_for(1s), std::future_status::ready);
      Response closed = held.get();
      EXPECT_EQ(closed.status, 200);
      // A withdrawn ask still gets status 200, with a null decision: nobody decided, which the
      // hook can tell apart from a deny.
      EXPECT_EQ(json::parse(closed.body), json({{"decision", nullptr}}));
    } else {
      hook.reset();
    }
    EXPECT_TRUE(askGone("s1", 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    Response late = answer({{"id", "s1"}, {"ask", ask["id"]}, {"decision", "allow"}});
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(late.body, "already answered");
  }
}

TEST_F(Asks, ANewAskReplacesTheOldOneAndManyHeldAsksLeaveTheServerAnswering) {
  std::future<Response> first = holdAsk(bashAsk("s1"));
  json old = pendingAsk("s1");
  ASSERT_TRUE(old.is_object());
  std::vector<std::future<Response>> others;
  // Each ask needs a session of its own, o0 to o39, because a second ask in one session replaces
  // the first.
  for (int i = 0; i < 40; ++i) {
    hello("o" + std::to_string(i));
    others.push_back(holdAsk(bashAsk("o" + std::to_string(i))));
  }
  EXPECT_TRUE(pendingAsk("o39").is_object());
  std::future<Response> second = holdAsk(bashAsk("s1"));
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(json::parse(first.get().body), json({{"decision", nullptr}}));
  // pendingAsk returns whichever ask is listed, so the id is polled until it is no longer the old
  // one.
  EXPECT_TRUE(waitUntil([&] { return pendingAsk("s1")["id"] != old["id"]; }, 2s));
  // Asked while 41 requests are held (the forty and the second of s1), so waiting asks must not
  // use up what serves the others.
  EXPECT_EQ(get(server_, "/api/health").status, 200);
  for (int i = 0; i < 40; ++i) {
    post(server_, "/api/progress",
         json{{"from", "o" + std::to_string(i)}, {"status", "idle"}}.dump());
  }
  for (auto& other : others) EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
  post(server_, "/api/progress", json{{"from", "s1"}, {"status", "idle"}}.dump());
  EXPECT_EQ(second.wait_for(2s), std::future_status::ready);
}

// The connector with a PermissionRequest payload, as Claude Code gives it.
json permissionRequest(const std::string& session) {
  return {{"session_id", session},
          {"transcript_path", "/no/such/" + session + ".jsonl"},
          {"cwd", "/work/project"},
          {"prompt_id", "p1"},
          {"permission_mode", "default"},
          {"hook_event_name", "PermissionRequest"},
          {"tool_name", "Bash"},
          {"tool_input", {{"command", "touch /work/project/f1"}, {"description", "Run"}}},
          {"permission_suggestions", json::array({{{"type", "addDirectories"},
                                                   {"directories", {"/work"}},
                                                   {"destination", "session"}}})}};
}

class AskingHook : public Asks {
 protected:
  std::unique_ptr<ServerProcess> startHook(const json& payload, const fs::path& liveFile) {
    // The live file is the only thing passed here that leads to the server, so a path where no
    // file exists stands for no server running.
    return std::make_unique<ServerProcess>(
        ServerOptions{.input = payload.dump(),
                      .environment = {{"CORVANE_LIVE_FILE", liveFile.string()},
                                      {"CLAUDE_CODE_ENTRYPOINT", "cli"}},
                      .program = hookBinary});
  }
  fs::path liveFile() { return server_.serverDir() / "live.json"; }
  static std::string output(const ServerProcess& process) {
    std::string text;
    // Lines are joined without their breaks, which is harmless for JSON that is spread over
    // several lines.
    for (const std::string& line : process.lines()) text += line;
    return text;
  }
};

TEST_F(AskingHook, PrintsThePagesDecisionInClaudeCodesForm) {
  struct Case {
    json answer;
    json decision;
  };
  // "always" is no behavior of its own in what is printed: it becomes "allow" plus
  // updatedPermissions, which repeats the suggestions of the payload unchanged.
  const Case cases[] = {
      {{{"decision", "allow"}}, {{"behavior", "allow"}}},
      {{{"decision", "always"}},
       {{"behavior", "allow"},
        {"updatedPermissions", json::array({{{"type", "addDirectories"},
                                             {"directories", {"/work"}},
                                             {"destination", "session"}}})}}},
      {{{"decision", "deny"}, {"message", "use /tmp"}},
       {{"behavior", "deny"}, {"message", "use /tmp"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    // Nothing here calls hello for h1. The server refuses an ask from an unknown session, so the
    // ask showing up means the connector announced the session first.
    auto hook = startHook(permissionRequest("h1"), liveFile());
    json ask = pendingAsk("h1", 5s);
    ASSERT_TRUE(ask.is_object());
    EXPECT_EQ(ask["input"]["command"], "touch /work/project/f1");
    // The payload carries no wording. The text is derived from the suggestion: addDirectories with
    // "/work" for "session" gives "Allow access to /work for this session".
    EXPECT_EQ(ask["suggestions"][0]["text"], "Allow access to /work for this session");
    json body = c.answer;
    body["id"] = "h1";
    body["ask"] = ask["id"];
    EXPECT_EQ(answer(body).status, 200);
    // The exit status is 0 for a deny as well, since the decision travels in the printed JSON.
    // Waiting for the exit first means the output is complete when it is read.
    EXPECT_EQ(hook->waitForExit(3s), 0);
    json printed = json::parse(output(*hook));
    EXPECT_EQ(printed["hookSpecificOutput"]["hookEventName"], "PermissionRequest");
    EXPECT_EQ(printed["hookSpecificOutput"]["decision"], c.decision);
  }
}

TEST_F(AskingHook, EndsAtOnceWithNothingPrintedWhenEndedOrWithoutServer) {
  // A sanitizer's runtime makes every start of the connector slower; "at once" is still far below
  // the run's own bound (the ask's ten minutes).
  const int slack = buildIsSanitized() ? 4 : 1;
  auto hook = startHook(permissionRequest("h2"), liveFile());
  json ask = pendingAsk("h2", 5s);
  ASSERT_TRUE(ask.is_object());
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(hook->pid(), SIGTERM), 0);
  EXPECT_EQ(hook->waitForExit(slack * 1s), 0);
  EXPECT_EQ(output(*hook), "");
  EXPECT_TRUE(askGone("h2", slack * 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, slack * 1s);
  EXPECT_EQ(answer({{"id", "h2"}, {"ask", ask["id"]}, {"decision", "allow"}}).status, 409);

  // Answered in the terminal: the session's next event closes the ask and the hook.
  hook = startHook(permissionRequest("h2"), liveFile());
  ASSERT_TRUE(pendingAsk("h2", 5s).is_object());
  post(server_, "/api/progress", json{{"from", "h2"}, {"status", "working"}}.dump());
  EXPECT_EQ(hook->waitForExit(slack * 1s), 0);
  EXPECT_EQ(output(*hook), "");

  // An empty folder, so the live file named below does not exist.
  TempDir nowhere;
  start = std::chrono::steady_clock::now();
  hook = startHook(permissionRequest("h3"), nowhere / "live.json");
  EXPECT_EQ(hook->waitForExit(slack * 1s), 0);
  EXPECT_EQ(output(*hook), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, slack * 500ms);

  // The server gone while the hook waits.
  hook = startHook(permissionRequest("h4"), liveFile());
  ASSERT_TRUE(pendingAsk("h4", 5s).is_object());
  // Ends the server for the rest of the test, so this step has to stay last.
  server_.process.reset();
  EXPECT_EQ(hook->waitForExit(slack * 2s), 0);
  EXPECT_EQ(output(*hook), "");
}

// Codex CLI's terminal asks only after the hook returns: an ask the page leaves unanswered gives
// the terminal back after a short window, with nothing printed and the ask closed.
TEST_F(AskingHook, ACodexAskUnansweredGivesTheTerminalBackAfterAShortWindow) {
  // The connector names the Codex process (its parent, here this test) for liveness.
  if (serverIsWindowsBuild()) GTEST_SKIP() << "the connector names a Linux process";
  json payload = permissionRequest("c1");
  // An ask without suggestions must still reach the page.
  payload.erase("permission_suggestions");
  auto start = std::chrono::steady_clock::now();
  // Started directly and not through startHook, which passes no arguments and sets Claude Code's
  // entrypoint variable.
  auto hook = std::make_unique<ServerProcess>(
      ServerOptions{.input = payload.dump(),
                    .environment = {{"CORVANE_LIVE_FILE", liveFile().string()}},
                    .program = hookBinary,
                    .arguments = {"--agent", "codex"}});
  ASSERT_TRUE(pendingAsk("c1", 5s).is_object());
  EXPECT_EQ(hook->waitForExit(45s), 0);
  // Together with the wait above this puts the window between 25 and 45 seconds. The lower bound
  // also catches a connector that gives up at once, which would print nothing and exit with 0 just
  // the same.
  EXPECT_GT(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_EQ(output(*hook), "");
  EXPECT_TRUE(askGone("c1", 2s));
}

}  // namespace
}  // namespace corvane::test
