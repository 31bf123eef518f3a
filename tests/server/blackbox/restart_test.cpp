// A server started again on the port of the one before it, while that one's connections still
// linger: each was closed by the server, so it waits out its time on the server's side.
#include <gtest/gtest.h>

#include "harness.h"

namespace corvane::test {
namespace {

TEST(Restart, ReturnsToItsPortWhileTheLastServersConnectionsLinger) {
  TempDir dir;
  const std::string token = "restart-token-0123456789";
  const std::uint16_t port = unusedPort();
  const std::string config = "{\"token\":\"" + token + "\",\"dir\":\"" + dir.path().string() +
                             "\",\"port\":" + std::to_string(port) + "}";
  const std::string health = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nx-corvane-token: " + token + "\r\n\r\n";
  {
    ServerProcess first({.input = config});
    ASSERT_TRUE(first.waitForLine("\"listening\"", 20s));
    for (int i = 0; i < 3; ++i) {
      RawConnection connection(port);
      connection.send(health);
      ASSERT_TRUE(connection.closedWithin(10s)) << "the server closes first";
    }
    EXPECT_EQ(request(port, "POST", "/api/quit", {.token = token}).status, 204);
    EXPECT_EQ(first.waitForExit(20s), 0);
  }
  ServerProcess second({.input = config});
  auto line = second.waitForLine("\"listening\"", 20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"port\":" + std::to_string(port) + ",\"type\":\"listening\"}");
  EXPECT_EQ(request(port, "POST", "/api/quit", {.token = token}).status, 204);
  EXPECT_EQ(second.waitForExit(20s), 0);
}

}  // namespace
}  // namespace corvane::test
