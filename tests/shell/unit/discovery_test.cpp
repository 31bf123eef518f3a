/*
 * Follows the way from a discovery file to a server the shell may show: the executable's place
 * gives the file, the file's text gives port and token, and the resulting URL is probed for a
 * listener and asked for a proof. The text and port cases are plain tables; the later tests use a
 * temporary folder and a real loopback listener. The order of preference for the data folder is
 * checked here too.
 */
#include "window/discovery.h"

#include <gtest/gtest.h>

#include "loopback_listener.h"
#include "temp_dir.h"
#include "window/data_folder.h"

namespace corvane::shell {
namespace {

constexpr std::string_view token = "abcDEF0123456789";

struct LiveCase {
  std::string text;
  std::optional<std::string> url;
};

class DiscoveryTextTest : public ::testing::TestWithParam<LiveCase> {};

TEST_P(DiscoveryTextTest, AcceptsOnlyAPlainPortAndALongAlphanumericToken) {
  EXPECT_EQ(serverUrlFromDiscovery(GetParam().text), GetParam().url) << GetParam().text;
}

// A token needs at least 16 letters or digits: abcDEF0123456789 has 16 and passes, the same
// without its 9 has 15 and fails, and a hyphen spoils even one of 17. The port must be a JSON
// integer that is not negative, so "4747", -1 and 4747.0 are refused while 0 passes. A byte order
// mark before the object is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryTextTest,
    ::testing::Values(LiveCase{R"({"pid":7,"port":4747,"token":"abcDEF0123456789"})",
                               "http://127.0.0.1:4747/?t=abcDEF0123456789"},
                      LiveCase{R"({"port":0,"token":"abcDEF0123456789xyz"})",
                               "http://127.0.0.1:0/?t=abcDEF0123456789xyz"},
                      // No range check here: the probe refuses the port later.
                      LiveCase{R"({"port":70000,"token":"abcDEF0123456789"})",
                               "http://127.0.0.1:70000/?t=abcDEF0123456789"},
                      LiveCase{R"({"port":"4747","token":"abcDEF0123456789"})", std::nullopt},
                      LiveCase{R"({"port":-1,"token":"abcDEF0123456789"})", std::nullopt},
                      LiveCase{R"({"port":4747.0,"token":"abcDEF0123456789"})", std::nullopt},
                      LiveCase{R"({"port":4747,"token":"abcDEF012345678"})", std::nullopt},
                      LiveCase{R"({"port":4747,"token":"abcDEF-0123456789"})", std::nullopt},
                      LiveCase{R"({"port":4747,"token":12345678901234567890})", std::nullopt},
                      LiveCase{R"({"port":4747})", std::nullopt},
                      LiveCase{R"([4747])", std::nullopt},
                      LiveCase{"\xEF\xBB\xBF{\"port\":4747,\"token\":\"abcDEF0123456789\"}",
                               std::nullopt},
                      LiveCase{"not json", std::nullopt}));

// Dropping corvane, b and a from /r/a/b/corvane leaves /r, where server/live.json is expected.
// From /a/b/corvane the third step just reaches the root; /a/corvane is there after two and has no
// third, so it gives no path.
TEST(DiscoveryPathTest, LooksThreeParentStepsAboveTheExecutable) {
  EXPECT_EQ(discoveryFilePath("/r/a/b/corvane"), std::filesystem::path("/r/server/live.json"));
  EXPECT_EQ(discoveryFilePath("/a/b/corvane"), std::filesystem::path("/server/live.json"));
  EXPECT_EQ(discoveryFilePath("/a/corvane"), std::nullopt);
  EXPECT_EQ(discoveryFilePath("/corvane"), std::nullopt);
}

TEST(DiscoveryPathTest, ReadsTheFileBesideTheInstallTree) {
  testing::TempDir root;
  const auto executable = root.path() / "a" / "b" / "corvane";
  // Nothing exists under the root yet, and the executable is never created: the path is worked out
  // from its name alone, and a missing live.json gives no URL rather than an error.
  EXPECT_EQ(discoverServerUrl(executable), std::nullopt);
  testing::writeFile(root.path() / "server" / "live.json",
                     R"({"port":5000,"token":"abcDEF0123456789"})");
  EXPECT_EQ(discoverServerUrl(executable), "http://127.0.0.1:5000/?t=abcDEF0123456789");
}

struct PortCase {
  std::string_view url;
  std::optional<std::uint16_t> port;
};

class ProbePortTest : public ::testing::TestWithParam<PortCase> {};

TEST_P(ProbePortTest, ReadsTheDecimalPortAfterTheLoopbackPrefix) {
  EXPECT_EQ(probePort(GetParam().url), GetParam().port) << GetParam().url;
}

// The number must fit in 16 bits and be followed by a slash or the end: 65535 passes, 65536 and
// "80?t=x" do not. A single plus sign is accepted, a second one or a minus is not. The prefix is
// compared exactly, so localhost, https and a scheme in capitals give no port.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbePortTest,
    ::testing::Values(PortCase{"http://127.0.0.1:4747/?t=abc", 4747},
                      PortCase{"http://127.0.0.1:65535", 65535}, PortCase{"http://127.0.0.1:0/", 0},
                      PortCase{"http://127.0.0.1:+80/", 80},
                      PortCase{"http://127.0.0.1:65536/", std::nullopt},
                      PortCase{"http://127.0.0.1:99999999999999999999/", std::nullopt},
                      PortCase{"http://127.0.0.1:", std::nullopt},
                      PortCase{"http://127.0.0.1:+", std::nullopt},
                      PortCase{"http://127.0.0.1:++80", std::nullopt},
                      PortCase{"http://127.0.0.1:-80", std::nullopt},
                      PortCase{"http://127.0.0.1:80?t=x", std::nullopt},
                      PortCase{"http://localhost:4747/", std::nullopt},
                      PortCase{"HTTP://127.0.0.1:4747/", std::nullopt},
                      PortCase{"https://127.0.0.1:4747/", std::nullopt}));

TEST(ProbeServerTest, SucceedsOnlyWhereSomethingListens) {
  std::string url;
  {
    // The listener closes at the end of this block, so the same URL is probed once with and once
    // without something behind it.
    testing::LoopbackListener listener;
    url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/?t=abc";
    EXPECT_TRUE(probeServer(url));
    // Refused although the listener is up, in line with probePort, which reads no port after
    // localhost.
    EXPECT_FALSE(probeServer("http://localhost:" + std::to_string(listener.port()) + "/"));
  }
  EXPECT_FALSE(probeServer(url));
}

TEST(ProveServerTest, TakesTheTokenFromTheUrlAndFailsWithoutAProof) {
  EXPECT_EQ(urlToken("http://127.0.0.1:4747/?t=abcDEF0123456789"), "abcDEF0123456789");
  // The token ends at the next parameter, and an empty one, as below, counts as none.
  EXPECT_EQ(urlToken("http://127.0.0.1:4747/?t=abc&x=1"), "abc");
  EXPECT_FALSE(urlToken("http://127.0.0.1:4747/"));
  EXPECT_FALSE(urlToken("http://127.0.0.1:4747/?t="));
  // A listener that accepts and never answers gives no proof; neither does a URL without token.
  testing::LoopbackListener listener;
  const std::string port = std::to_string(listener.port());
  EXPECT_FALSE(proveServer("http://127.0.0.1:" + port + "/?t=abcDEF0123456789"));
  EXPECT_FALSE(proveServer("http://127.0.0.1:" + port + "/"));
  // Only a URL from the command line is shown on a bare connection.
  EXPECT_TRUE(mayShowFirst("http://127.0.0.1:" + port + "/?t=abcDEF0123456789", true));
  // Same URL and same listener as in the call before, so the flag alone makes the difference:
  // without it a proof is needed, and this listener gives none.
  EXPECT_FALSE(mayShowFirst("http://127.0.0.1:" + port + "/?t=abcDEF0123456789", false));
}

// An empty value counts as unset: with "", "", "/h" and "/t" the first two are passed over and the
// home folder is used. Only the home folder gets .local/share added; the others take the corvane
// folder directly.
TEST(DataFolderTest, PrefersLocalAppDataThenXdgThenHomeThenTemp) {
  EXPECT_EQ(dataFolderFrom({"/l", "/x", "/h", "/t"}), std::filesystem::path("/l/corvane"));
  EXPECT_EQ(dataFolderFrom({std::nullopt, "/x", "/h", "/t"}), std::filesystem::path("/x/corvane"));
  EXPECT_EQ(dataFolderFrom({"", "", "/h", "/t"}), std::filesystem::path("/h/.local/share/corvane"));
  EXPECT_EQ(dataFolderFrom({std::nullopt, std::nullopt, std::nullopt, "/t"}),
            std::filesystem::path("/t/corvane"));
}

}  // namespace
}  // namespace corvane::shell
