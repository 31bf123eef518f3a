// POST/GET /api/state and the event stream.
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;

std::string eventsTarget(const StartedServer& server) { return "/api/events?t=" + server.token; }

TEST(State, NullBeforeTheFirstDocumentThenTheCompletedDocument) {
  auto server = startServer();
  EXPECT_EQ(get(server, "/api/state").body, R"({"ok":true,"state":null})");
  EXPECT_EQ(post(server, "/api/state", R"({"state":{"sessions":[1,2],"x":{"b":1,"a":2}}})").status,
            204);
  EXPECT_EQ(get(server, "/api/state").body,
            R"({"ok":true,"state":{"savedChats":{},"sessions":[],"x":{"a":2,"b":1}}})");
  EXPECT_EQ(post(server, "/api/state", R"({"state":5})").status, 204);
  EXPECT_EQ(get(server, "/api/state").body, R"({"ok":true,"state":5})");
  // No "state" key, or a body that is not an object: nothing stored, still 204.
  EXPECT_EQ(post(server, "/api/state", R"({})").status, 204);
  EXPECT_EQ(post(server, "/api/state", R"([1])").status, 204);
  EXPECT_EQ(get(server, "/api/state").body, R"({"ok":true,"state":5})");
}

TEST(State, QueryTokenIsDecoded) {
  auto server = startServer({.token = "tok+en/with%chars0123"});
  Response response =
      request(server.port, "GET", "/api/state?t=tok%2Ben%2Fwith%25chars0123", {});
  EXPECT_EQ(response.status, 200);
}

TEST(Events, PreambleOnlyUntilTheFirstDocument) {
  auto server = startServer();
  EventStream stream(server.port, eventsTarget(server));
  std::string preamble =
      "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-store\r\n"
      "connection: keep-alive\r\n\r\nretry: 1500\n\n";
  ASSERT_EQ(preamble.size(), 114u);
  ASSERT_TRUE(stream.waitForText("retry: 1500\n\n"));
  EXPECT_EQ(stream.received(), preamble);
  post(server, "/api/state", R"({"state":{"n":1}})");
  ASSERT_TRUE(stream.waitForEvents(1));
  EXPECT_EQ(stream.received(), preamble + R"(data: {"n":1,"savedChats":{},"sessions":[]})" "\n\n");
  post(server, "/api/state", R"({"state":{"n":2}})");
  ASSERT_TRUE(stream.waitForEvents(2));
  EXPECT_EQ(json::parse(stream.events()[1])["n"], 2);
}

TEST(Events, LateSubscriberGetsTheCurrentStateAtOnce) {
  auto server = startServer();
  post(server, "/api/state", R"({"state":{"n":7}})");
  EventStream stream(server.port, "/api/events?t=" + server.token + "&x=1");
  ASSERT_TRUE(stream.waitForEvents(1));
  EXPECT_EQ(json::parse(stream.events()[0])["n"], 7);
  // Bytes from the client are never read and do not end the stream.
  EXPECT_FALSE(stream.closed());
}

TEST(Events, DeadSubscriberIsDroppedAndTheLiveOneKeepsReceiving) {
  auto server = startServer();
  post(server, "/api/state", R"({"state":{"n":0}})");
  auto dead = std::make_unique<EventStream>(server.port, eventsTarget(server));
  EventStream live(server.port, eventsTarget(server));
  ASSERT_TRUE(dead->waitForEvents(1));
  ASSERT_TRUE(live.waitForEvents(1));
  dead.reset();
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(post(server, "/api/state", "{\"state\":{\"n\":" + std::to_string(n) + "}}").status,
              204);
  }
  ASSERT_TRUE(live.waitForEvents(4));
  EXPECT_EQ(json::parse(live.events()[3])["n"], 3);
}

TEST(Events, StuckSubscriberDoesNotHoldUpStatePostsForLong) {
  auto server = startServer();
  // A large document fills the socket buffers of a client that never reads.
  std::string big(900000, 'x');
  post(server, "/api/state", "{\"state\":{\"pad\":\"" + big + "\"}}");
  // A raw client that subscribes and then never reads.
  int stuck = openEventStream(server.port, server.token, 4096);
  ASSERT_GE(stuck, 0);
  EventStream live(server.port, eventsTarget(server));
  ASSERT_TRUE(live.waitForEvents(1, 10s));
  auto started = std::chrono::steady_clock::now();
  // Ten events of 900 KB are more than the socket buffers of the stuck client can take.
  for (int n = 0; n < 10; ++n) {
    post(server, "/api/state", "{\"state\":{\"n\":" + std::to_string(n) + ",\"pad\":\"" + big + "\"}}");
  }
  auto took = std::chrono::steady_clock::now() - started;
  // One send limit (2 s) for the stuck client at most, not one per post.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(live.waitForEvents(11, 10s));
  ::close(stuck);
}

TEST(Events, KeepAliveReachesSubscribers) {
  // Every 15 s of the server's clock, here running twenty times as fast; the rule itself is
  // tested on a fake clock in the unit tests.
  auto environment = fastClockEnvironment(20);
  if (!environment) GTEST_SKIP() << "needs libfaketime (Debian's faketime) and a native server";
  auto server = startServer({.environment = *environment});
  EventStream stream(server.port, eventsTarget(server));
  EXPECT_TRUE(stream.waitForText(": ping\n\n", 3s));
}

}  // namespace
}  // namespace corvane::test
