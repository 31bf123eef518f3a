// Run delivery to agents' queues and prompts to Antigravity chats through a fake prompt endpoint.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;

// Goes through the public endpoint, so the tests see the state as a client would. Some of them
// call it only for the request itself and discard the result.
json snapshot(const StartedServer& server) {
  return json::parse(get(server, "/api/state").body)["state"];
}

// A hello changes the server: it hands over the queued runs and empties the queue, so a second
// call for the same id gives an empty array. It also makes the session live, so call it only after
// any checks that need the session not to be live.
json runsOfHello(const StartedServer& server, const std::string& id) {
  return json::parse(post(server, "/api/hello", json{{"id", id}}.dump()).body)["runs"];
}

TEST(Deliver, TargetIsRequired) {
  auto server = startServer();
  // Covers a missing target, an empty one, one that is not a string, and a body that is not an
  // object.
  for (std::string body : {"{}", R"({"to":""})", R"({"to":5,"task":"x"})", "[]"}) {
    Response response = post(server, "/api/deliver", body);
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_EQ(response.body, "no session");
  }
  // Had the number 5 been converted to text, its run would now be waiting under the id "5".
  EXPECT_EQ(runsOfHello(server, "5"), json::array());
}

TEST(Deliver, QueueKeepsTheLastFiveUntilTheNextHello) {
  auto server = startServer();
  for (int i = 1; i <= 6; ++i) {
    Response response =
        post(server, "/api/deliver", json{{"to", "q1"}, {"text", std::to_string(i)}}.dump());
    EXPECT_EQ(response.status, 200);
    // No hello has named q1 yet, hence false. The body is compared as exact text, so key order and
    // spacing matter too.
    EXPECT_EQ(response.body, R"({"isLive":false,"ok":true})");
  }
  std::vector<std::string> texts;
  for (const json& run : runsOfHello(server, "q1")) texts.push_back(run["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"2", "3", "4", "5", "6"}));
  EXPECT_EQ(runsOfHello(server, "q1"), json::array());
}

// Queues of sessions that are not live are bounded in size and in number, with a reply that says
// so; nothing of a refused run is queued or shown.
TEST(Deliver, QueuesOfSessionsThatAreNotLiveAreBounded) {
  auto server = startServer();
  // Makes "big" the chat on display, so that a run shown despite being refused would appear in the
  // items checked below.
  post(server, "/api/state", R"({"state":{"convo":{"chat":"big"}}})");
  std::string text(200000, 'x');
  // Four texts of 200000 bytes make 800000 bytes, which must still fit. They carry no task, so
  // they add nothing to the chat log.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(post(server, "/api/deliver", json{{"to", "big"}, {"text", text}}.dump()).status, 200);
  }
  // With the 800000 bytes already queued this passes 1100000, so the refusal shows that a run's
  // flow counts towards the size bound as well as its text.
  std::string bigFlow(300000, 'f');
  Response refused =
      post(server, "/api/deliver",
           json{{"to", "big"}, {"task", "too much"}, {"flow", {{"x", bigFlow}}}}.dump());
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_TRUE(refused.body.starts_with("The session is not live and its queued runs would hold "))
      << refused.body;
  EXPECT_EQ(snapshot(server)["convo"]["items"].size(), 0u);

  // These 31 sessions and "big" make 32 with queued runs. A failure stops the test, because the
  // next check depends on that exact count.
  for (int i = 1; i < 32; ++i) {
    ASSERT_EQ(
        post(server, "/api/deliver", json{{"to", "w" + std::to_string(i)}, {"text", "t"}}.dump())
            .status,
        200)
        << i;
  }
  Response tooMany = post(server, "/api/deliver", R"({"to":"w32","text":"t"})");
  EXPECT_EQ(tooMany.status, 429);
  EXPECT_EQ(tooMany.body,
            "The session is not live and 32 other sessions that are not live already have queued "
            "runs; the run was not queued.");
  // A live session is not held to these bounds; the waiting queues are handed over as before.
  post(server, "/api/hello", R"({"id":"live","peek":true})");
  EXPECT_EQ(post(server, "/api/deliver", R"({"to":"live","text":"t"})").status, 200);
  // Four runs, not five: the refused one left nothing behind. This hello also empties the queue of
  // "big", leaving 31 waiting sessions, which is why w32 is accepted next.
  EXPECT_EQ(runsOfHello(server, "big").size(), 4u);
  EXPECT_EQ(post(server, "/api/deliver", R"({"to":"w32","text":"t"})").status, 200);
}

TEST(Deliver, RunsCarryTheirFieldsAndIsLiveFollowsTheSession) {
  auto server = startServer();
  post(server, "/api/hello", R"({"id":"live"})");
  EXPECT_EQ(
      post(
          server, "/api/deliver",
          R"({"to":"live","task":"  two words ","text":"full","model":7,"effort":"very-high-x","plain":"true"})")
          .body,
      R"({"isLive":true,"ok":true})");
  post(server, "/api/deliver", R"({"to":"live","flow":{"steps":[1,"é"]},"plain":true})");
  json runs = runsOfHello(server, "live");
  ASSERT_EQ(runs.size(), 2u);
  // Fields of the wrong type fall back to defaults: the number 7 gives an empty model and the
  // string "true" gives false. The effort is cut to ten characters, so "very-high-x" loses its
  // "x". The task keeps its outer spaces in the queue.
  EXPECT_EQ(runs[0], json::parse(R"({"effort":"very-high-","flow":null,"model":"","plain":false,
      "task":"  two words ","text":"full"})"));
  EXPECT_EQ(runs[1], json::parse(R"({"effort":"","flow":{"steps":[1,"é"]},"model":"","plain":true,
      "task":"","text":""})"));
}

TEST(Deliver, OnlyANonBlankTaskReachesTheChatLog) {
  auto server = startServer();
  post(server, "/api/state", R"({"state":{"convo":{"chat":"c1"}}})");
  // The stream is open and has its first event before anything is delivered, so the total of two
  // below is that event plus the one for "fix it".
  EventStream events(server.port, "/api/events?t=" + server.token);
  ASSERT_TRUE(events.waitForEvents(1));
  post(server, "/api/deliver", "{\"to\":\"c1\",\"task\":\" \\t\\u3000 \"}");
  post(server, "/api/deliver", R"({"to":"c1","task":"  fix it  "})");
  ASSERT_TRUE(events.waitForText("fix it"));
  // The blank task would have been broadcast before the second one on the same stream.
  EXPECT_EQ(events.events().size(), 2u);
  json items = snapshot(server)["convo"]["items"];
  ASSERT_EQ(items.size(), 1u) << items;
  EXPECT_EQ(items[0]["kind"], "user");
  // Trimmed for the log only; the queued run keeps the task as sent.
  EXPECT_EQ(items[0]["text"], "fix it");
  EXPECT_EQ(items[0]["images"], 0);
  EXPECT_TRUE(items[0]["at"].is_number_integer());
  // The blank task is kept out of the log but its run is still queued.
  EXPECT_EQ(runsOfHello(server, "c1").size(), 2u);
}

void expectAgyAnswer(const Response& response, int status, std::string_view body) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.body, body);
}

TEST(Agy, RefusesMissingTextAndChatsOfOtherClients) {
  auto server = startServer();
  for (std::string body : {"{}", R"({"chat":"","text":"hi"})", R"({"chat":"a","text":" \n "})",
                           R"({"chat":"a","text":5})", "[]"}) {
    SCOPED_TRACE(body);
    expectAgyAnswer(post(server, "/api/agy", body), 400,
                    R"({"error":"missing chat or text","ok":false})");
  }
  // A saved chat of another client is refused even when an Antigravity folder has its id (made
  // after the chat was adopted, which would otherwise have taken it as an Antigravity chat).
  post(server, "/api/state", R"({"state":{"savedChats":{"saved1":{"client":"claude"}}}})");
  // Must come before the folder is made: the request lets the server take in the saved chat while
  // no folder has its id.
  snapshot(server);
  std::filesystem::create_directories(server.home() / ".gemini/antigravity/brain/saved1");
  post(server, "/api/hello", R"({"id":"live1","client":"codex"})");
  // One saved chat and one live session of other clients, then an id the server knows nothing
  // about.
  for (std::string chat : {"saved1", "live1", "unknown1"}) {
    SCOPED_TRACE(chat);
    expectAgyAnswer(post(server, "/api/agy", json{{"chat", chat}, {"text", "hi"}}.dump()), 409,
                    R"({"error":"not an antigravity chat","ok":false})");
  }
}

// A prompt endpoint on 127.0.0.1:9334 that answers each request with the bytes it is given.
class PromptEndpoint {
 public:
  PromptEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(9334);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 4) != 0) {
      ::close(fd_);
      // Marks the port as unavailable, so the test can skip and the destructor does not close the
      // descriptor twice.
      fd_ = -1;
    }
  }
  ~PromptEndpoint() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }

  // Serves one connection in the background; gives the request it read, or "" after 10 s
  // without one.
  std::future<std::string> serveOnce(std::string answer) {
    // Needs its own thread: a deferred task would start only at get(), while the caller is still
    // blocked in a post that waits for this answer. The task uses the endpoint's socket, so the
    // endpoint must outlive the future, whose destructor waits for the task.
    return std::async(std::launch::async, [this, answer = std::move(answer)] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return std::string();
      int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return std::string();
      // Limits each read to five seconds, so a request that stops halfway is returned as far as it
      // came instead of hanging the test.
      timeval limit{5, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string got;
      char buffer[4096];
      while (!complete(got)) {
        ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(connection);
      return got;
    });
  }

 private:
  // The client keeps the connection open for the answer, so the end of the request must come from
  // its length. With the blank line found at offset 120 and a length of 37, it is complete at 120
  // + 4 + 37 = 161 bytes. Without a Content-Length in this exact spelling, the end of the headers
  // is enough.
  static bool complete(const std::string& got) {
    auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto at = got.find("Content-Length: ");
    return at == std::string::npos || got.size() >= end + 4 + std::stoul(got.substr(at + 16));
  }

  int fd_ = -1;
};

// The length counts bytes, not characters: {"prompt":"hello é","workflow":true} has 36 characters
// but gives 37, as é takes two bytes in UTF-8.
std::string promptRequest(std::string_view id, std::string_view body) {
  return "POST /session/" + std::string(id) +
         "/prompt HTTP/1.1\r\nHost: 127.0.0.1:9334\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// Every case that needs port 9334 is here, so parallel test processes never compete for it.
TEST(Agy, DeliversThroughTheEndpoint) {
  PromptEndpoint endpoint;
  if (!endpoint.listening()) GTEST_SKIP() << "port 9334 is taken";
  auto server = startServer();
  post(server, "/api/state", R"({"state":{"savedChats":{"ag_1.x":{"client":"antigravity"}}}})");
  snapshot(server);
  post(server, "/api/hello", R"({"id":"live-ag","client":"antigravity"})");

  struct Case {
    std::string request;  // the body of POST /api/agy
    std::string endpointAnswer;
    std::string forwarded;  // what the endpoint must receive
    int status;
    std::string answer;
  };
  // The first case shows the text trimmed and the id "ag_1.x" reduced to "ag1x" in the path, while
  // "live-ag" keeps its hyphen. The second shows that a workflow of "yes" counts as false. An
  // endpoint's 409 is passed on as 409, but its 500 becomes a 200 with ok false.
  const Case cases[] = {
      {R"({"chat":"ag_1.x","text":"  hello é\n","workflow":true})",
       "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n",
       promptRequest("ag1x", R"({"prompt":"hello é","workflow":true})"), 200, R"({"ok":true})"},
      {R"({"chat":"live-ag","text":"say \"x\"","workflow":"yes"})", "HTTP/1.0 409 Conflict\r\n\r\n",
       promptRequest("live-ag", R"({"prompt":"say \"x\"","workflow":false})"), 409,
       R"({"error":"foreign session id","ok":false})"},
      {R"({"chat":"live-ag","text":"x"})", "HTTP/1.1 500 Internal Server Error\r\n\r\n",
       promptRequest("live-ag", R"({"prompt":"x","workflow":false})"), 200, R"({"ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // Started before the post, which returns only once the endpoint has answered the server.
    auto forwarded = endpoint.serveOnce(c.endpointAnswer);
    expectAgyAnswer(post(server, "/api/agy", c.request), c.status, c.answer);
    EXPECT_EQ(forwarded.get(), c.forwarded);
  }

  // No saved entry or live session has this id, so the folder alone makes it an Antigravity chat.
  std::filesystem::create_directories(server.home() / ".gemini/antigravity/brain/on-disk");
  auto forwarded = endpoint.serveOnce("HTTP/1.1 200 OK\r\n\r\n");
  expectAgyAnswer(post(server, "/api/agy", R"({"chat":"on-disk","text":"go"})"), 200,
                  R"({"ok":true})");
  EXPECT_EQ(forwarded.get(), promptRequest("on-disk", R"({"prompt":"go","workflow":false})"));
}

}  // namespace
}  // namespace corvane::test
