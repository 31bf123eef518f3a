// The request reader, the guard and the fixed answers, seen from a client on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {
namespace {

// Pins what the server sends back for well-formed, refused and broken HTTP requests, down to
// single bytes where the form matters. Tests that depend on exact framing build the request text
// by hand and pass it to raw(), while the Guard table goes through request() with options. The
// fixture's tests use one server through server(), so port and token are looked up at run time and
// a test that changes the server's folder has to put it back. The last test starts its own
// process, because its result depends on where the executable lies.
class HttpFront : public SharedServerTest {
 protected:
  static std::string host() { return "Host: 127.0.0.1:" + std::to_string(server().port) + "\r\n"; }
  // Returns the answer unparsed, so a test can compare header order and line ends. An empty string
  // stands for a connection that gave no answer.
  static std::string raw(std::string_view bytes) { return exchange(server().port, bytes); }
};

TEST_F(HttpFront, HealthNeedsNoTokenAndHasTheExactHeaderBlock) {
  std::string answer = raw("GET /api/health HTTP/1.1\r\n" + host() + "\r\n");
  // The whole answer is compared, so a new, missing or reordered header fails here. The length 30
  // is the byte count of the JSON body and changes with it.
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\ncontent-type: application/json; charset=utf-8\r\n"
            "cache-control: no-store\r\nx-content-type-options: nosniff\r\ncontent-length: 30\r\n"
            "connection: close\r\n\r\n{\"ok\":true,\"standalone\":false}");
}

struct GuardCase {
  // Becomes the last part of the GoogleTest name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // "Host" given here when wanted
  std::optional<std::string> token;                          // "" = the server token
  std::string body;
  int status;
  // Empty means the body is not compared, as in the cases that expect 200.
  std::string answer;
};

class Guard : public HttpFront, public testing::WithParamInterface<GuardCase> {};

TEST_P(Guard, RefusesInOrder) {
  const GuardCase& c = GetParam();
  std::string port = std::to_string(server().port);
  RequestOptions options;
  // The Host header comes from the case alone, otherwise MissingHost could not be expressed.
  options.hostHeader = false;
  for (auto [name, value] : c.headers) {
    auto at = value.find("PORT");
    if (at != std::string::npos) value.replace(at, 4, port);
    options.headers.emplace_back(name, value);
  }
  // Three states: no value leaves the option untouched, "" takes the running server's token, and
  // other text is sent literally as a wrong token.
  if (c.token) options.token = c.token->empty() ? server().token : *c.token;
  options.body = c.body;
  std::string target = c.target;
  // Lets a case carry the real token in the query, as in "/api/state?t=TOKEN".
  if (auto at = target.find("TOKEN"); at != std::string::npos)
    target.replace(at, 5, server().token);
  Response response = request(server().port, c.method, target, options);
  EXPECT_EQ(response.status, c.status);
  if (!c.answer.empty()) {
    EXPECT_EQ(response.body, c.answer);
  }
  // Checked for refusals and successes alike: the server announces the close in both.
  EXPECT_EQ(response.headers["connection"], "close");
}

// GoogleTest builds the parameter list before the tests run, so the port is written as a
// placeholder and filled in by the test body.
const std::pair<std::string, std::string> goodHost{"Host", "127.0.0.1:PORT"};

// The order of the checks is pinned by cases that break two rules at once, where the status tells
// which rule was met first: host (403), size (413), route (404), token (401), body (400). For
// example, PUT /api/nothing with a length of 1000001 gives 413 and not 404. Moving a check in the
// server changes the status of such a case even if each check still works alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, Guard,
    testing::Values(
        GuardCase{
            "LocalhostPasses", "GET", "/api/health", {{"Host", "localhost:PORT"}}, {}, "", 200, ""},
        GuardCase{"MissingHost", "GET", "/api/health", {}, {}, "", 403, "bad host"},
        GuardCase{
            "OtherPort", "GET", "/api/state", {{"Host", "127.0.0.1:1"}}, "", "", 403, "bad host"},
        GuardCase{"UpperCaseHost",
                  "GET",
                  "/api/health",
                  {{"Host", "LOCALHOST:PORT"}},
                  {},
                  "",
                  403,
                  "bad host"},
        GuardCase{"OriginOfOtherName",
                  "GET",
                  "/api/health",
                  {goodHost, {"Origin", "http://localhost:PORT"}},
                  {},
                  "",
                  403,
                  "bad origin"},
        GuardCase{"EmptyOrigin",
                  "GET",
                  "/api/health",
                  {goodHost, {"Origin", ""}},
                  {},
                  "",
                  403,
                  "bad origin"},
        GuardCase{"MatchingOrigin",
                  "GET",
                  "/api/health",
                  {goodHost, {"Origin", "http://127.0.0.1:PORT"}},
                  {},
                  "",
                  200,
                  ""},
        GuardCase{"HostBeforeSize",
                  "POST",
                  "/api/state",
                  {{"Host", "127.0.0.1:1"}, {"Content-Length", "2000000"}},
                  "",
                  "",
                  403,
                  "bad host"},
        GuardCase{"TooLarge",
                  "POST",
                  "/api/state",
                  {goodHost, {"Content-Length", "1000001"}},
                  "",
                  "",
                  413,
                  "too large"},
        GuardCase{"SizeBeforeRoute",
                  "PUT",
                  "/api/nothing",
                  {goodHost, {"Content-Length", "1000001"}},
                  {},
                  "",
                  413,
                  "too large"},
        GuardCase{"Head", "HEAD", "/", {goodHost}, {}, "", 404, "not found"},
        GuardCase{"Put", "PUT", "/api/state", {goodHost}, "", "", 404, "not found"},
        GuardCase{"EditorFileName", "GET", "/editor.html", {goodHost}, {}, "", 404, "not found"},
        GuardCase{
            "RouteBeforeToken", "GET", "/index.html", {goodHost}, "wrong", "", 404, "not found"},
        GuardCase{"WrongToken",
                  "POST",
                  "/api/hello",
                  {goodHost},
                  "wrong-token-wrong-token",
                  "",
                  401,
                  "bad token"},
        GuardCase{"TokenBeforeBody",
                  "POST",
                  "/api/hello",
                  {goodHost},
                  std::nullopt,
                  "",
                  401,
                  "bad token"},
        GuardCase{"EmptyBody", "POST", "/api/hello", {goodHost}, "", "", 400, "bad body"},
        GuardCase{"TwoDocuments", "POST", "/api/state", {goodHost}, "", "{} {}", 400, "bad body"},
        GuardCase{
            "EventsNeedTheQueryToken", "GET", "/api/events", {goodHost}, "", "", 401, "bad token"},
        GuardCase{"HeaderTokenWinsOverQuery",
                  "GET",
                  "/api/state?t=TOKEN",
                  {goodHost},
                  "wrong-token-wrong-token",
                  "",
                  401,
                  "bad token"},
        GuardCase{
            "QueryTokenWithoutHeader", "GET", "/api/state?t=TOKEN", {goodHost}, {}, "", 200, ""},
        GuardCase{"PageWithoutToken", "GET", "/?t=anything", {goodHost}, {}, "", 200, ""}),
    [](const testing::TestParamInfo<GuardCase>& test) { return std::string(test.param.name); });

TEST_F(HttpFront, RepeatedHostUsesTheLastValue) {
  std::string answer = raw("GET /api/health HTTP/1.1\r\nHost: nowhere\r\n" + host() + "\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK"));
  // The same two headers in the other order, which rules out a server that accepts the request if
  // either value is good.
  answer = raw("GET /api/health HTTP/1.1\r\n" + host() + "Host: nowhere\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden"));
}

TEST_F(HttpFront, TokenHeaderNameIsCaseInsensitive) {
  // Written by hand so that the upper-case name reaches the server as it stands.
  std::string answer = raw("GET /api/state HTTP/1.1\r\n" + host() +
                           "X-CORVANE-TOKEN: " + server().token + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
}

TEST_F(HttpFront, CutOffRequestsGetNoAnswer) {
  // The head stops before its closing empty line.
  EXPECT_EQ(raw("GET / HTTP/1.1\r\n"), "");
  // This head is complete, but a single header of 32000 characters makes it too long to be
  // answered.
  EXPECT_EQ(raw("GET / HTTP/1.1\r\n" + host() + "X: " + std::string(32000, 'a') + "\r\n\r\n"), "");
  // Ten body bytes are announced and three are sent. Host and token are good, so the short body is
  // what is left to stop the answer.
  EXPECT_EQ(raw("POST /api/state HTTP/1.1\r\n" + host() + "X-Corvane-Token: " + server().token +
                "\r\nContent-Length: 10\r\n\r\nabc"),
            "");
  // The byte 0xff cannot occur in UTF-8 text. The space after it also ends the hex escape in the
  // literal.
  EXPECT_EQ(raw("GET /\xff HTTP/1.1\r\n" + host() + "\r\n"), "");
}

TEST_F(HttpFront, ContentLengthForms) {
  std::string token = "X-Corvane-Token: " + server().token + "\r\n";
  // +12 reads twelve bytes: the body is a document, the state is stored.
  std::string answer = raw("POST /api/state HTTP/1.1\r\n" + host() + token +
                           "Content-Length: +12\r\n\r\n{\"state\":{}}");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204 No Content")) << answer;
  // An unreadable length means no body, which is no JSON document.
  for (std::string length : {"-1", "12a", ""}) {
    answer = raw("POST /api/state HTTP/1.1\r\n" + host() + token + "Content-Length: " + length +
                 "\r\n\r\n{\"state\":{}}");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << length;
    // Including the empty line before the text proves that "bad body" is the entire body, not just
    // its end.
    EXPECT_TRUE(answer.ends_with("\r\n\r\nbad body"));
  }
}

TEST_F(HttpFront, TransferEncodedRequestsAreRefusedNotReadAsEmpty) {
  std::string token = "X-Corvane-Token: " + server().token + "\r\n";
  // One chunk of hex c, that is 12 bytes, then the zero chunk that ends the body. Decoded, it is
  // the same document that is stored with a plain length above.
  const std::string chunked = "c\r\n{\"state\":{}}\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases{
      {"chunked state document", "POST /api/state HTTP/1.1\r\n" + host() + token +
                                     "Transfer-Encoding: chunked\r\n\r\n" + chunked},
      // The length the client also gives is not trusted either: both framings at once is how
      // one request is smuggled inside another.
      {"chunked with a length", "POST /api/state HTTP/1.1\r\n" + host() + token +
                                    "Content-Length: " + std::to_string(chunked.size()) +
                                    "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
      {"another coding, no body",
       "POST /api/hello HTTP/1.1\r\n" + host() + token + "transfer-encoding: gzip\r\n\r\n"},
      {"route without a body",
       "GET /api/health HTTP/1.1\r\n" + host() + "Transfer-Encoding: identity\r\n\r\n"},
  };
  // The cases vary coding, header case, body and route, so the refusal cannot hang on the word
  // "chunked" or on a body being present.
  for (const Case& c : cases) {
    std::optional<Response> answer = parseResponse(raw(c.request));
    // Must be an ASSERT, because the optional is dereferenced next.
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 501) << c.name;
    EXPECT_EQ(answer->body, "transfer encoding not supported") << c.name;
  }
  // The host check still comes first.
  std::optional<Response> foreign = parseResponse(
      raw("POST /api/state HTTP/1.1\r\nHost: evil.example\r\nTransfer-Encoding: chunked\r\n\r\n" +
          chunked));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

TEST_F(HttpFront, PageIsServedFromTheServerFolderOnEveryRequest) {
  // Removing a file that does not exist is no error, so the test works whatever ran before. The
  // missing page is then expected as 200 with length 0, not as 404.
  std::filesystem::remove(server().serverDir() / "editor.html");
  Response empty = request(server().port, "GET", "/?t=x");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-length"], "0");
  // Written while the server is already running, so the next answer shows the file is read at
  // request time. The length is 10 because é takes two bytes in UTF-8: 3 + 1 + 2 + 4.
  writeFile(server().serverDir() / "editor.html", "<p>hé</p>");
  std::string answer = raw("GET / HTTP/1.1\r\n" + host() + "\r\n");
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: "
            "no-store\r\nx-content-type-options: nosniff\r\nreferrer-policy: no-referrer\r\n"
            "x-frame-options: DENY\r\ncontent-security-policy: default-src 'none'; script-src "
            "'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\ncontent-length: "
            "10\r\nconnection: close\r\n\r\n<p>hé</p>");
  // The folder belongs to the server the other tests use too. The checks above are EXPECTs, so a
  // mismatch still reaches this cleanup.
  std::filesystem::remove(server().serverDir() / "editor.html");
}

TEST(ServerFolder, DefaultsToTheFolderServerThreeStepsAboveTheExecutable) {
  if (serverIsWindowsBuild()) GTEST_SKIP() << "copies the native binary";
  // Declared before the server process, so it is destroyed after it.
  TempDir root;
  // From a/b/c/bin/corvane_server, three steps up pass bin and c and reach a/b, which makes
  // a/b/server the expected folder.
  auto bin = root / "a" / "b" / "c" / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(root / "a" / "b" / "server");
  std::filesystem::copy_file(serverCommand().back(), bin / "corvane_server");
  std::filesystem::permissions(bin / "corvane_server", std::filesystem::perms::owner_all);
  // The input holds a token and a port but no folder, which leaves the server to its default.
  ServerProcess server(
      {.input = "{\"token\":\"abcdefghijklmnop\",\"port\":" + std::to_string(unusedPort()) + "}",
       .program = bin / "corvane_server"});
  ASSERT_TRUE(server.waitForLine("listening"));
  // live.json turning up there proves which folder was chosen. The wait allows for the file
  // appearing after the "listening" line.
  EXPECT_TRUE(waitUntil(
      [&] { return std::filesystem::exists(root / "a" / "b" / "server" / "live.json"); }, 2s));
}

}  // namespace
}  // namespace corvane::test
