// Start-up, the discovery file, port choice and the ways the server ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;

// Holds a loopback port the way another program would.
class PortHolder {
 public:
  // Failure is not thrown but kept in bound_, so a test has to check bound() before it relies on
  // the port being taken.
  explicit PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // listen() runs only when bind() worked, and bound_ is true only when both did.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(fd_, 4) == 0;
  }
  // Closing the socket gives the port back, so a holder has to stay in scope for as long as the
  // server under test must find the port busy.
  ~PortHolder() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Gives the JSON the server reads from its standard input. The text is joined without escaping, so
// neither the token nor the folder's path may hold a quote or a backslash.
std::string configFor(const TempDir& dir, std::string_view token, std::uint16_t port) {
  return "{\"token\":\"" + std::string(token) + "\",\"dir\":\"" + dir.path().string() +
         "\",\"port\":" + std::to_string(port) + "}";
}

TEST(Startup, ListeningLineAndLiveFile) {
  TempDir dir;
  std::uint16_t port = unusedPort();
  // These sixteen letters are the shortest token the tests see accepted; the next test takes one
  // letter away and is refused.
  ServerProcess server({.input = configFor(dir, "abcdefghijklmnop", port)});
  auto line = server.waitForLine("listening");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"port\":" + std::to_string(port) + ",\"type\":\"listening\"}");
  // live.json is complete before the line is written.
  std::string live = readFile(dir / "live.json");
  // Comparing the text itself, not parsed JSON, also fixes the key order and rules out spaces or a
  // line break at the end.
  EXPECT_EQ(live, "{\"pid\":" + std::to_string(server.pid()) + ",\"port\":" + std::to_string(port) +
                      ",\"token\":\"abcdefghijklmnop\"}");
}

TEST(Startup, ShortOrMissingTokenEndsWithStatusOne) {
  // In turn: a token of fifteen characters, no input at all, a byte order mark before a good
  // object, and a good object with a second one after it. Each of them counts as having no token.
  for (std::string input : {std::string("{\"token\":\"abcdefghijklmno\"}"), std::string(""),
                            std::string("\xEF\xBB\xBF{\"token\":\"abcdefghijklmnop\"}"),
                            std::string("{\"token\":\"abcdefghijklmnop\"}{}")}) {
    ServerProcess server({.input = input});
    EXPECT_EQ(server.waitForExit(10s), 1) << input;
    // The whole output is compared, so a listening line before or after the error would fail the
    // test too.
    EXPECT_EQ(server.lines(),
              std::vector<std::string>{"{\"message\":\"no token\",\"type\":\"error\"}"})
        << input;
  }
}

TEST(Startup, LongTokenIsCutToTwoHundredCharacters) {
  TempDir dir;
  std::string token(300, 't');
  ServerProcess server({.input = configFor(dir, token, unusedPort())});
  auto line = server.waitForLine("listening");
  ASSERT_TRUE(line);
  // The port comes from the server's own line, since the server may settle on another than the one
  // it was given.
  std::uint16_t port = static_cast<std::uint16_t>(json::parse(*line)["port"].get<int>());
  EXPECT_EQ(json::parse(readFile(dir / "live.json"))["token"], std::string(200, 't'));
  RequestOptions full{.token = token};
  RequestOptions cut{.token = std::string(200, 't')};
  // Only the configured token is cut. The one in a request is compared at its full length, so a
  // client holding the 300 characters is refused and has to send the first 200.
  EXPECT_EQ(request(port, "GET", "/api/state", full).status, 401);
  EXPECT_EQ(request(port, "GET", "/api/state", cut).status, 200);
}

TEST(Startup, NothingHappensBeforeStandardInputCloses) {
  TempDir dir;
  ServerProcess server(
      {.input = configFor(dir, "abcdefghijklmnop", unusedPort()), .keepInputOpen = true});
  // The configuration is already complete JSON here, yet the server must wait for the end of its
  // input before it listens or writes live.json.
  EXPECT_FALSE(server.waitForLine("listening", 500ms));
  EXPECT_FALSE(std::filesystem::exists(dir / "live.json"));
  server.closeInput();
  EXPECT_TRUE(server.waitForLine("listening"));
}

TEST(Startup, BusyBasePortMovesOnAfterAboutThreeSeconds) {
  TempDir dir;
  std::uint16_t base = unusedPort();
  PortHolder holder(base);
  ASSERT_TRUE(holder.bound());
  // Taken before the process starts, so its start-up time counts as waiting as well. The lower
  // bound of 2.5 s leaves some slack under the three seconds.
  auto started = std::chrono::steady_clock::now();
  ServerProcess server({.input = configFor(dir, "abcdefghijklmnop", base)});
  auto line = server.waitForLine("listening", 20s);
  ASSERT_TRUE(line);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 2500ms);
  // Checks that the server left the busy port, without fixing which one it took instead.
  EXPECT_NE(*line, "{\"port\":" + std::to_string(base) + ",\"type\":\"listening\"}");
}

TEST(Startup, AllPortsBusyGivesTheAddressInUseText) {
  TempDir dir;
  std::vector<std::unique_ptr<PortHolder>> holders;
  // 65535 is the highest port number there is, so with it held the server has no later port to
  // move on to.
  holders.push_back(std::make_unique<PortHolder>(65535));
  if (!holders.back()->bound()) GTEST_SKIP() << "port 65535 is in use elsewhere";
  ServerProcess server({.input = configFor(dir, "abcdefghijklmnop", 65535)});
  EXPECT_EQ(server.waitForExit(30s), 1);
  auto lines = server.lines();
  ASSERT_EQ(lines.size(), 1u);
  json line = json::parse(lines[0]);
  EXPECT_EQ(line["type"], "error");
  // The wording and the number belong to the operating system, so the test looks just for the part
  // that comes between them.
  EXPECT_NE(line["message"].get<std::string>().find("(os error "), std::string::npos);
}

TEST(Startup, BrokenStandardOutputEndsWithStatusZero) {
  TempDir dir;
  ServerProcess server(
      {.input = configFor(dir, "abcdefghijklmnop", unusedPort()), .closeOutput = true});
  EXPECT_EQ(server.waitForExit(10s), 0);
  // Written before the first line, removed as the server ends.
  EXPECT_FALSE(std::filesystem::exists(dir / "live.json"));
}

TEST(Startup, QuitEndsTheProcessWithStatusZero) {
  auto server = startServer();
  auto response = post(server, "/api/quit", "");
  EXPECT_EQ(response.status, 204);
  EXPECT_EQ(server.process->waitForExit(5s), 0);
}

// The server's clock runs this many times as fast in the tests of its minutes-long rules; the
// rules themselves are tested on a fake clock in the unit tests.
constexpr int fastClock = 20;
constexpr const char* noFastClock =
    "needs libfaketime (Debian's faketime) and a native server; the unit tests cover the rule";

TEST(Startup, WithoutStatePostsTheServerEndsAfterTwoMinutes) {
  auto environment = fastClockEnvironment(fastClock);
  if (!environment) GTEST_SKIP() << noFastClock;
  auto started = std::chrono::steady_clock::now();
  auto server = startServer({.environment = *environment});
  // Dividing whole seconds drops the remainder: 110 s / 20 is 5 s of real time, about 100 s on the
  // server's clock, when it must still be running. The next wait adds at most 40 s / 20 = 2 s.
  EXPECT_FALSE(server.process->waitForExit(110s / fastClock));
  EXPECT_EQ(server.process->waitForExit(40s / fastClock), 0);
  auto lived = std::chrono::steady_clock::now() - started;
  // The two minutes are 6 s of real time and the upper bound is 7 s. The measurement began before
  // the server started, so its start-up uses up part of that last second.
  EXPECT_GE(lived, 120s / fastClock);
  EXPECT_LE(lived, 140s / fastClock);
  EXPECT_FALSE(std::filesystem::exists(server.serverDir() / "live.json"));
}

TEST(Startup, StatePostsKeepTheServerAlive) {
  auto environment = fastClockEnvironment(fastClock);
  if (!environment) GTEST_SKIP() << noFastClock;
  auto started = std::chrono::steady_clock::now();
  auto server = startServer({.environment = *environment});
  // A heartbeat every 40 s carries the server past the two-minute mark.
  while (std::chrono::steady_clock::now() - started < 150s / fastClock) {
    // Each round waits 2 s of real time, 40 s for the server, and the loop goes on until 150 s /
    // 20 = 7 s have passed, rounded down. The last post is therefore answered after the 6 s at
    // which a server without posts would have ended.
    ASSERT_FALSE(server.process->waitForExit(40s / fastClock));
    EXPECT_EQ(post(server, "/api/state", "{}").status, 204);
  }
}

}  // namespace
}  // namespace corvane::test
