/*
 * Checks how a request is admitted or refused from its head: token comparison, route lookup and
 * the host, origin and size checks are tested alone first, then together through admitRequest.
 * Requests and server state are built in memory, with no socket. The refusal's body text shows
 * which check answered, so a request that breaks several rules at once reveals their order. The
 * last test compares a response head byte for byte.
 */
#include "endpoints/routes.h"
#include "endpoints/page.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The first three wrong tokens differ by one thing each: the case of the last letter, one
// character less, one more. A comparison over the common length alone would accept the shorter and
// the longer one.
TEST(TokenMatches, ExactBytesOnly) {
  std::string token = "0123456789abcdef";
  std::string same = token, other = "0123456789abcdeF", shorter = "0123456789abcde";
  std::string longer = token + "0", empty;
  EXPECT_TRUE(tokenMatches(token, &same));
  EXPECT_FALSE(tokenMatches(token, &other));
  EXPECT_FALSE(tokenMatches(token, &shorter));
  EXPECT_FALSE(tokenMatches(token, &longer));
  EXPECT_FALSE(tokenMatches(token, &empty));
  EXPECT_FALSE(tokenMatches(token, nullptr));
}

// A known path with another method gives null just like an unknown path: case is not folded, and
// HEAD is not answered through GET.
TEST(RouteTable, MethodAndPathMatchExactly) {
  EXPECT_NE(findRoute("POST", "/api/hello"), nullptr);
  EXPECT_NE(findRoute("GET", "/"), nullptr);
  EXPECT_EQ(findRoute("get", "/"), nullptr);
  EXPECT_EQ(findRoute("HEAD", "/"), nullptr);
  EXPECT_EQ(findRoute("PUT", "/api/state"), nullptr);
  EXPECT_EQ(findRoute("GET", "/editor.html"), nullptr);
  EXPECT_EQ(findRoute("GET", "/api/hello"), nullptr);
  EXPECT_EQ(findRoute("GET", "/api/events")->token, TokenSource::queryOnly);
  EXPECT_EQ(findRoute("GET", "/api/health")->token, TokenSource::none);
}

TEST(Guard, HostThenOriginThenSize) {
  auto requestWith = [](std::initializer_list<std::pair<std::string, std::string>> headers,
                        bool tooLarge = false) {
    HttpRequest request;
    for (const auto& [name, value] : headers) request.headers[name] = value;
    request.tooLarge = tooLarge;
    return request;
  };
  // Turns the result into text, so that one comparison covers both outcomes: "pass" stands for no
  // refusal.
  auto body = [](std::optional<Refusal> refusal) {
    return refusal ? std::string(refusal->body) : std::string("pass");
  };
  EXPECT_EQ(body(checkHostOriginSize(requestWith({{"host", "localhost:4747"}}), 4747)), "pass");
  EXPECT_EQ(body(checkHostOriginSize(requestWith({{"host", "127.0.0.1:4747"}}), 4747)), "pass");
  // Near misses of the two spellings above: a neighbouring port, capitals, the IPv6 loopback, a
  // missing port and an empty value are refused.
  for (std::string host : {"127.0.0.1:4748", "LOCALHOST:4747", "[::1]:4747", "127.0.0.1", ""}) {
    EXPECT_EQ(body(checkHostOriginSize(requestWith({{"host", host}}), 4747)), "bad host") << host;
  }
  EXPECT_EQ(body(checkHostOriginSize(requestWith({}), 4747)), "bad host");
  EXPECT_EQ(
      body(checkHostOriginSize(
          requestWith({{"host", "127.0.0.1:4747"}, {"origin", "http://localhost:4747"}}), 4747)),
      "bad origin");
  // An origin header that is present but empty is refused, while a missing one passed above.
  EXPECT_EQ(
      body(checkHostOriginSize(requestWith({{"host", "127.0.0.1:4747"}, {"origin", ""}}), 4747)),
      "bad origin");
  EXPECT_EQ(
      body(checkHostOriginSize(
          requestWith({{"host", "localhost:4747"}, {"origin", "http://localhost:4747"}}), 4747)),
      "pass");
  EXPECT_EQ(body(checkHostOriginSize(requestWith({{"host", "x"}}, true), 4747)), "bad host");
  EXPECT_EQ(body(checkHostOriginSize(requestWith({{"host", "localhost:4747"}}, true), 4747)),
            "too large");
}

TEST(Guard, DecidesOnTheHeadInTheOrderHostOriginSizeRouteToken) {
  ServerState state;
  state.token = "0123456789abcdef";
  state.port = 4747;
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool tooLarge;
    std::string refusal;  // "" when admitted
  };
  const std::pair<std::string, std::string> host{"host", "127.0.0.1:4747"};
  const std::pair<std::string, std::string> token{"x-corvane-token", "0123456789abcdef"};
  const std::pair<std::string, std::string> wrongToken{"x-corvane-token", "wrong"};
  const std::pair<std::string, std::string> foreignOrigin{"origin", "http://evil.example"};
  // A row named "x before y" breaks both rules and expects the first one's answer: PUT /nowhere
  // with tooLarge set gives "too large", not "not found".
  const std::vector<Case> cases{
      {"host before everything",
       "POST",
       "/api/hello",
       {{"host", "x"}, foreignOrigin},
       true,
       "bad host"},
      {"origin before size",
       "POST",
       "/api/upload",
       {host, foreignOrigin, token},
       true,
       "bad origin"},
      {"size before route", "PUT", "/nowhere", {host}, true, "too large"},
      {"size before token", "POST", "/api/upload", {host}, true, "too large"},
      {"route before token", "GET", "/api/upload", {host, wrongToken}, false, "not found"},
      {"no token", "POST", "/api/upload", {host}, false, "bad token"},
      {"wrong token", "POST", "/api/hello", {host, wrongToken}, false, "bad token"},
      {"events take the query only", "GET", "/api/events", {host, token}, false, "bad token"},
      {"health needs none", "GET", "/api/health", {host}, false, ""},
      {"upload with its token", "POST", "/api/upload", {host, token}, false, ""},
  };
  for (const Case& c : cases) {
    HttpRequest head;
    head.method = c.method;
    head.path = c.path;
    for (const auto& [name, value] : c.headers) head.headers[name] = value;
    head.tooLarge = c.tooLarge;
    auto admitted = admitRequest(state, head);
    if (c.refusal.empty()) {
      ASSERT_TRUE(std::holds_alternative<const Route*>(admitted)) << c.name;
      // Compares addresses: the admitted route must be the same object findRoute returns, not an
      // equal copy.
      EXPECT_EQ(std::get<const Route*>(admitted), findRoute(c.method, c.path)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<Refusal>(admitted)) << c.name;
      EXPECT_EQ(std::get<Refusal>(admitted).body, c.refusal) << c.name;
    }
  }
}

// A change to a header's text or order has to be made here too; the 5 passed in comes back as
// content-length.
TEST(PageHead, CarriesTheContentSecurityPolicy) {
  EXPECT_EQ(responseHead(200, textHtml, 5, pageHeaders),
            "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: "
            "no-store\r\nx-content-type-options: nosniff\r\nreferrer-policy: no-referrer\r\n"
            "x-frame-options: DENY\r\ncontent-security-policy: default-src 'none'; script-src "
            "'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; img-src data:; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\ncontent-length: "
            "5\r\nconnection: close\r\n\r\n");
}

}  // namespace
}  // namespace corvane
