// Requests routed to their handlers and answered as reply values, without sockets.
#include <gtest/gtest.h>

#include <stdexcept>

#include "endpoints/page.h"
#include "endpoints/routes.h"
#include "harness.h"

namespace corvane {
namespace {

// The same value goes into the server state and into the requests, so a request passes the token
// check unless a test leaves the token out.
constexpr std::string_view token = "unit-token-0123456789";

// GoogleTest builds a new fixture for each test, so queued runs, stored state and files in the
// directory do not carry over from one test to the next.
class Handlers : public testing::Test {
 protected:
  // Both variables point at the temporary directory because the home directory is found through
  // HOME on POSIX systems and USERPROFILE on Windows. The port set here has to match the one in
  // the host header that request() writes.
  Handlers() : home_({{"HOME", dir_.path().string()}, {"USERPROFILE", dir_.path().string()}}) {
    state_.token = token;
    state_.port = 4747;
    state_.serverDir = dir_.path();
  }

  // The target is split at its first question mark: "/api/state?t=abc" becomes the path
  // "/api/state" and the query "t=abc". Without one, the whole target is the path and the query
  // stays empty.
  HttpRequest request(std::string method, std::string target, std::string body = {},
                      bool withToken = true) {
    HttpRequest made;
    made.method = std::move(method);
    std::size_t question = target.find('?');
    made.path = target.substr(0, question);
    if (question != std::string::npos) made.query = target.substr(question + 1);
    made.headers["host"] = "127.0.0.1:4747";
    if (withToken) made.headers["x-corvane-token"] = token;
    made.body = std::move(body);
    return made;
  }

  // When the route yields a stream handler the expectation fails, and an empty reply is returned,
  // because std::get would throw on the wrong alternative.
  Reply answer(const HttpRequest& made) {
    auto routed = routeRequest(state_, made);
    EXPECT_TRUE(std::holds_alternative<Reply>(routed)) << made.path;
    return std::holds_alternative<Reply>(routed) ? std::get<Reply>(routed) : Reply{};
  }
  Reply post(std::string path, std::string body) { return answer(request("POST", path, body)); }

  // The order of these members matters: home_ reads the path of dir_ while it is constructed, and
  // it is destroyed before the directory is.
  test::TempDir dir_;
  test::ScopedEnvironment home_;
  ServerState state_;
};

TEST_F(Handlers, GuardAndTableRefuseBeforeAnyHandler) {
  struct Case {
    HttpRequest made;
    int status;
    std::string body;
  };
  HttpRequest foreignHost = request("GET", "/api/health");
  foreignHost.headers["host"] = "example.com:4747";
  HttpRequest tooLarge = request("POST", "/api/hello", "{}");
  tooLarge.tooLarge = true;
  // This request carries both flags and is still answered 501, which pins the order: transfer
  // encoding is checked before size.
  HttpRequest chunked = tooLarge;
  chunked.transferEncoded = true;
  // Each row breaks one more rule along the way. The 401 row has a parsable body but no token,
  // "{nope" has a token but does not parse, and "{}" parses but lacks an id.
  for (const Case& c :
       {Case{foreignHost, 403, "bad host"}, Case{chunked, 501, "transfer encoding not supported"},
        Case{tooLarge, 413, "too large"}, Case{request("GET", "/nowhere"), 404, "not found"},
        Case{request("POST", "/api/hello", "{}", false), 401, "bad token"},
        Case{request("POST", "/api/hello", "{nope"), 400, "bad body"},
        Case{request("POST", "/api/hello", "{}"), 400, "no id"}}) {
    Reply reply = answer(c.made);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.contentType, textPlain);
  }
}

TEST_F(Handlers, HelloHandsOutQueuedRunsOnce) {
  Reply queued = post("/api/deliver", R"({"to":"agent-1","task":"do it"})");
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(queued.contentType, applicationJson);
  EXPECT_EQ(queued.body, R"({"isLive":false,"ok":true})");

  // A peeking hello gets an empty list and leaves the run queued, which is why the plain hello
  // after it still receives the run.
  Reply peek = post("/api/hello", R"({"id":"agent-1","peek":true})");
  EXPECT_EQ(Json::parse(peek.body)["runs"], Json::array());
  Reply hello = post("/api/hello", R"({"id":"agent-1"})");
  Json runs = Json::parse(hello.body)["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["task"], "do it");
  EXPECT_EQ(Json::parse(post("/api/hello", R"({"id":"agent-1"})").body)["runs"], Json::array());
  // The agent has said hello by now, so isLive turns true, whereas the first delivery came before
  // any hello.
  EXPECT_EQ(post("/api/deliver", R"({"to":"agent-1"})").body, R"({"isLive":true,"ok":true})");
}

TEST_F(Handlers, StateRoundTripAndFixedAnswers) {
  EXPECT_EQ(answer(request("GET", "/api/state")).body, R"({"ok":true,"state":null})");
  Reply stored = post("/api/state", R"({"state":{"n":1}})");
  EXPECT_EQ(stored.status, 204);
  EXPECT_EQ(stored.body, "");
  // This request sends its token in the query and none in the header. The stored {"n":1} comes
  // back with empty savedChats and sessions added.
  EXPECT_EQ(answer(request("GET", "/api/state?t=" + std::string(token), {}, false)).body,
            R"({"ok":true,"state":{"n":1,"savedChats":{},"sessions":[]}})");
  EXPECT_EQ(answer(request("GET", "/api/health", {}, false)).body,
            R"({"ok":true,"standalone":false})");
  EXPECT_EQ(post("/api/progress", R"({"from":"a"})").status, 204);
  EXPECT_EQ(post("/api/op", R"({"op":{"op":"ext-msg","session":"c","text":"hi"}})").status, 204);
  Reply agy = post("/api/agy", R"({"chat":"","text":"x"})");
  EXPECT_EQ(agy.status, 400);
  EXPECT_EQ(agy.body, R"({"error":"missing chat or text","ok":false})");
}

TEST_F(Handlers, PageIsServedWithItsHeadersEvenWhenMissing) {
  Reply missing = answer(request("GET", "/", {}, false));
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(missing.contentType, textHtml);
  EXPECT_EQ(missing.extraHeaders, pageHeaders);
  // The file is written after the first request, so an empty page must not be remembered: the next
  // request has to pick it up.
  test::writeFile(dir_ / "editor.html", "<p>page</p>");
  EXPECT_EQ(answer(request("GET", "/", {}, false)).body, "<p>page</p>");
}

TEST_F(Handlers, EventStreamTakesTheConnectionOver) {
  // The test calls routeRequest directly because answer() expects a Reply, and here the route
  // yields a StreamHandler.
  auto routed = routeRequest(state_, request("GET", "/api/events?t=" + std::string(token)));
  EXPECT_TRUE(std::holds_alternative<StreamHandler>(routed));
  // The stream's token comes from the query only.
  auto refused = routeRequest(state_, request("GET", "/api/events"));
  ASSERT_TRUE(std::holds_alternative<Reply>(refused));
  EXPECT_EQ(std::get<Reply>(refused).status, 401);
}

TEST(InternalError, AnUnexpectedFailureBecomesA500) {
  // The lambda names its return type because its body only throws, and the deduced type would
  // otherwise be void.
  Reply failed = replyOrInternalError([]() -> Reply { throw std::runtime_error("boom"); });
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "internal error");
  // The 20 characters compared are exactly the status line with its CRLF, and 14 is the length of
  // "internal error".
  EXPECT_EQ(responseHead(500, textPlain, 14).substr(0, 20), "HTTP/1.1 500 Error\r\n");
  EXPECT_EQ(replyOrInternalError([] { return textReply(204); }).status, 204);
}

}  // namespace
}  // namespace corvane
