// The server's proof that it holds the token, asked without the token, and the lifetime of the
// live.json that names the server: written at start, removed at each planned end.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The expected proof, made by Node's own HMAC rather than the server's code.
std::string nodeProof(const std::string& token, const std::string& nonce) {
  std::string command = "node -e \"process.stdout.write(require('crypto').createHmac('sha256', '" +
                        token + "').update('corvane-proof:" + nonce + "').digest('hex'))\"";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char buffer[128];
  std::string out;
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class Proof : public SharedServerTest {};

TEST_F(Proof, AnswersTheHmacOfTheNonceWithoutTheToken) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  Response answer = request(server().port, "GET", "/api/proof?n=" + nonce);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers["content-type"], "application/json; charset=utf-8");
  std::string expected = nodeProof(server().token, nonce);
  if (expected.size() != 64) GTEST_SKIP() << "no node to compute the expected proof";
  EXPECT_EQ(answer.body, json({{"proof", expected}}).dump());
  // Another nonce, another proof.
  Response other = request(server().port, "GET", "/api/proof?n=" + std::string(32, 'a'));
  EXPECT_EQ(json::parse(other.body)["proof"], nodeProof(server().token, std::string(32, 'a')));
}

TEST_F(Proof, RefusesAMissingOrMalformedNonce) {
  for (std::string target :
       {"/api/proof", "/api/proof?n=", "/api/proof?n=0123456789abcdef0123456789abcde",
        "/api/proof?n=0123456789abcdef0123456789abcdef0",
        "/api/proof?n=0123456789ABCDEF0123456789abcdef",
        "/api/proof?n=0123456789abcdef0123456789abcdeg",
        "/api/proof?x=0123456789abcdef0123456789abcdef"}) {
    Response answer = request(server().port, "GET", target);
    EXPECT_EQ(answer.status, 400) << target;
    EXPECT_EQ(answer.body, "bad nonce") << target;
  }
  // A page of another site gets no proof either.
  Response foreign = request(server().port, "GET", "/api/proof?n=" + std::string(32, 'b'),
                             {.headers = {{"origin", "http://evil.example"}}});
  EXPECT_EQ(foreign.status, 403);
}

// What live.json holds, or nothing once it is gone.
std::optional<json> liveFile(const StartedServer& server) {
  fs::path path = server.serverDir() / "live.json";
  if (!fs::exists(path)) return std::nullopt;
  return json::parse(readFile(path));
}

TEST(LiveFile, WrittenAtStartAndRemovedByQuitAndTerminationSignals) {
  struct Case {
    const char* name;
    int signal;  // 0: POST /api/quit
  };
  for (Case c : {Case{"quit", 0}, Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT},
                 Case{"SIGHUP", SIGHUP}}) {
    if (c.signal != 0 && serverIsWindowsBuild()) continue;  // no POSIX signals for it
    StartedServer server = startServer();
    std::optional<json> live = liveFile(server);
    ASSERT_TRUE(live) << c.name;
    EXPECT_EQ((*live)["port"], server.port);
    EXPECT_EQ((*live)["token"], server.token);
    if (c.signal == 0) {
      EXPECT_EQ(post(server, "/api/quit", "").status, 204);
      EXPECT_EQ(server.process->waitForExit(5s), 0) << c.name;
    } else {
      ASSERT_EQ(::kill(server.process->pid(), c.signal), 0);
      std::optional<int> status = server.process->waitForExit(5s);
      ASSERT_TRUE(status) << c.name;
      // The signal still ends the process as it did before it was caught.
      EXPECT_EQ(*status, 128 + c.signal) << c.name;
    }
    EXPECT_FALSE(liveFile(server)) << c.name;
  }
}

TEST(LiveFile, AServerEndingLeavesANewerServersFile) {
  StartedServer server = startServer();
  // A newer server on another port has written its own file meanwhile.
  std::string newer = R"({"pid":1,"port":1,"token":"newer-token-0123456789"})";
  writeFile(server.serverDir() / "live.json", newer);
  EXPECT_EQ(post(server, "/api/quit", "").status, 204);
  EXPECT_EQ(server.process->waitForExit(5s), 0);
  EXPECT_EQ(readFile(server.serverDir() / "live.json"), newer);
}

}  // namespace
}  // namespace corvane::test
