// The real shell in a private X server: built-in page, switching to a server, the page bridge's
// "close", and the single-instance rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iostream>

#include "../unit/temp_dir.h"
#include "harness.h"
#include "window/close_notice.h"
#include "window/geometry.h"

namespace corvane::shell::testing {
namespace {

constexpr const char* token = "Tok3nForTheShellTest0123";

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    // The discovery file is looked for three steps above the executable: R/server/live.json.
    executable_ = root_.path() / "a" / "b" / "corvane";
    std::filesystem::create_directories(executable_.parent_path());
    std::filesystem::copy_file(CORVANE_SHELL_BINARY, executable_);
    env_ = shellEnvironment(display_.name(), root_.path() / "env");
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "shell output:\n" << readFile(root_.path() / "shell.log");
  }

  std::unique_ptr<Process> startShell(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{executable_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv, env_, root_.path() / "shell.log");
  }

  bool waitForWindows(int count) {
    return waitUntil([&] { return countShellWindows(display_.name()) == count; }, 30s);
  }

  void publishDiscovery(std::uint16_t port) {
    publishFile(root_.path() / "server" / "live.json",
                "{\"pid\":1,\"port\":" + std::to_string(port) + ",\"token\":\"" + token + "\"}");
  }

  // Waits until the built-in page has painted its heading and bar buttons in the window, which
  // opens at its default 560 × 860 at the top left of the empty screen.
  bool waitForBuiltInPage(Screenshot& shot) {
    const Rgb heading{234, 233, 230};
    const Rgb button{163, 161, 155};
    return waitUntil(
        [&] {
          shot = captureScreen(display_.name(), root_.path() / "screen.rgb");
          return !shot.rgb.empty() && shot.countNear(0, 44, 560, 860, background, 0) > 300000 &&
                 shot.countNear(100, 380, 460, 460, heading, 12) > 40 &&
                 shot.countNear(472, 0, 560, 44, button, 12) > 10;
        },
        40s);
  }

  // A page that, once loaded, asks for "/loaded-" followed by its notification permission.
  static constexpr const char* reportingPage =
      "<!DOCTYPE html><title>server</title><p>server page</p><script>"
      "addEventListener('load', function () {"
      " new Image().src = '/loaded-' + Notification.permission; });</script>";

  // Waits for the page's report, then expects exactly one load of the page, already allowed to
  // notify: the permission is in place before the load, not granted by a reload.
  void expectOneLoadAllowedToNotify(PageServer& server) {
    const std::string page = std::string("/?t=") + token;
    std::vector<std::string> reports;
    ASSERT_TRUE(waitUntil(
        [&] {
          reports.clear();
          for (const auto& target : server.targets())
            if (target.starts_with("/loaded-")) reports.push_back(target);
          return !reports.empty();
        },
        30s))
        << "the page never reported its load";
    EXPECT_EQ(reports, std::vector<std::string>{"/loaded-granted"});
    const auto targets = server.targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), page), 1);
  }

  // How many times the page has reported a load.
  static std::size_t pageReports(PageServer& server) {
    const auto targets = server.targets();
    return std::count_if(targets.begin(), targets.end(),
                         [](const std::string& target) { return target.starts_with("/loaded-"); });
  }

  // How many times the shell said that the server keeps running.
  int closeNotices() const {
    const auto log = readFile(root_.path() / "shell.log");
    int count = 0;
    for (auto at = log.find("keeps running"); at != std::string::npos;
         at = log.find("keeps running", at + 1))
      ++count;
    return count;
  }

  static constexpr Rgb background{25, 25, 25};

  std::filesystem::path dataFolder() const { return root_.path() / "env/localappdata/corvane"; }

  TempDir root_;
  VirtualDisplay display_;
  std::filesystem::path executable_;
  std::map<std::string, std::string> env_;
};

TEST_F(ShellTest, ShowsTheBuiltInPageWithoutAServer) {
  auto shell = startShell();
  ASSERT_TRUE(waitForWindows(1));
  Screenshot shot;
  const bool painted = waitForBuiltInPage(shot);
  saveScreenshotPng(display_.name(), CORVANE_ARTIFACTS "/shell-builtin-page.png");
  ASSERT_TRUE(painted) << "page never painted; see " CORVANE_ARTIFACTS "/shell-builtin-page.png";
  // Nothing of the window beyond its default size.
  EXPECT_EQ(shot.countNear(600, 0, 1280, 1024, background, 0), 0);
  EXPECT_TRUE(shell->running());
}

TEST_F(ShellTest, BuiltInCloseButtonEndsWithStatusZero) {
  auto shell = startShell();
  ASSERT_TRUE(waitForWindows(1));
  Screenshot shot;
  ASSERT_TRUE(waitForBuiltInPage(shot));
  ASSERT_TRUE(movePointer(display_.name(), 538, 22));
  ASSERT_TRUE(pressButton(display_.name(), 1, true));
  ASSERT_TRUE(pressButton(display_.name(), 1, false));
  const auto status = shell->waitExit(30s);
  ASSERT_TRUE(status.has_value()) << "the shell did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(readFile(dataFolder() / "window.json"), R"({"h":860,"w":560,"x":0,"y":0})");
  EXPECT_EQ(closeNotices(), 0) << "no server was shown, so none keeps running";
}

TEST_F(ShellTest, PressInTheRightEdgeBandResizesTheWindow) {
  auto shell = startShell();
  ASSERT_TRUE(waitForWindows(1));
  Screenshot shot;
  ASSERT_TRUE(waitForBuiltInPage(shot));
  ASSERT_TRUE(movePointer(display_.name(), 557, 400));
  ASSERT_TRUE(pressButton(display_.name(), 1, true));
  // The resize follows the pointer from where it was when the shell began it, until the button
  // is released; the pointer keeps moving right until the window has grown.
  int step = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        movePointer(display_.name(), std::min(570 + 10 * step++, 1270), 400);
        const auto windows = shellWindows(display_.name());
        return windows.size() == 1 && windows[0].width >= 600 && windows[0].height == 860;
      },
      20s));
  ASSERT_TRUE(pressButton(display_.name(), 1, false));
  EXPECT_TRUE(shell->running());
}

TEST_F(ShellTest, LoadsTheServersPageOnceAtStart) {
  PageServer server(reportingPage, token);
  publishDiscovery(server.port());
  auto shell = startShell();
  expectOneLoadAllowedToNotify(server);
  EXPECT_TRUE(shell->running());
}

TEST_F(ShellTest, LoadsAServerThatStartsLater) {
  auto shell = startShell();
  ASSERT_TRUE(waitForWindows(1));
  PageServer server(reportingPage, token);
  publishDiscovery(server.port());
  const auto published = std::chrono::steady_clock::now();
  const std::string expected = std::string("/?t=") + token;
  auto requested = [&] {
    for (const auto& target : server.targets())
      if (target == expected) return true;
    return false;
  };
  // One poll period (1.5 s) plus the probe; the bound leaves room for a loaded machine.
  ASSERT_TRUE(waitUntil(requested, 10s));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - published);
  RecordProperty("page_request_ms", static_cast<int>(elapsed.count()));
  expectOneLoadAllowedToNotify(server);
  EXPECT_TRUE(shell->running());
}

// A listener on the port a stale live.json names that cannot prove it holds the token is asked
// for its proof, again at each check, and never gets the page request with the token.
TEST_F(ShellTest, NeverLoadsAListenerThatCannotProveItHoldsTheToken) {
  PageServer impostor("<!DOCTYPE html><title>impostor</title>");
  publishDiscovery(impostor.port());
  auto shell = startShell();
  ASSERT_TRUE(waitForWindows(1));
  auto proofRequests = [&] {
    int count = 0;
    for (const auto& target : impostor.targets()) count += target.starts_with("/api/proof?n=");
    return count;
  };
  // The check at start and two polls.
  ASSERT_TRUE(waitUntil([&] { return proofRequests() >= 3; }, 20s));
  for (const auto& target : impostor.targets()) {
    EXPECT_EQ(target.find(token), std::string::npos) << target;
    EXPECT_TRUE(target.starts_with("/api/proof?n=")) << target;
  }
  Screenshot shot;
  EXPECT_TRUE(waitForBuiltInPage(shot));
}

// When the server ends (its live.json goes with it), the window goes back to the built-in page
// instead of keeping the page that waits for the server.
TEST_F(ShellTest, GoesBackToTheBuiltInPageWhenTheServerEnds) {
  auto server = std::make_unique<PageServer>(
      "<!DOCTYPE html><body style=\"margin:0;background:#ffffff;height:100vh\"></body>", token);
  publishDiscovery(server->port());
  auto shell = startShell();
  ASSERT_TRUE(waitForWindows(1));
  const Rgb white{255, 255, 255};
  Screenshot shot;
  ASSERT_TRUE(waitUntil(
      [&] {
        shot = captureScreen(display_.name(), root_.path() / "screen.rgb");
        return !shot.rgb.empty() && shot.countNear(0, 44, 560, 860, white, 8) > 300000;
      },
      40s))
      << "the server's page never painted";
  server.reset();
  std::filesystem::remove(root_.path() / "server" / "live.json");
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitForBuiltInPage(shot));
  RecordProperty("built_in_page_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - ended)
                                      .count()));
  EXPECT_TRUE(shell->running());
}

TEST_F(ShellTest, PagePostingCloseEndsWithStatusZeroAndSavesTheFittedGeometry) {
  // Saved off the right edge of the 1280 × 1024 screen: the window is pulled back onto it.
  publishFile(dataFolder() / "window.json", R"({"h":500,"w":400,"x":3000,"y":100})");
  PageServer server(
      "<!DOCTYPE html><script>addEventListener('load', function () {"
      " window.ipc.postMessage('close'); });</script><p>closing</p>",
      token);
  publishDiscovery(server.port());
  auto shell = startShell();
  const auto status = shell->waitExit(60s);
  ASSERT_TRUE(status.has_value()) << "the shell did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(readFile(dataFolder() / "window.json"), R"({"h":500,"w":400,"x":880,"y":100})");
}

TEST_F(ShellTest, StopSignalsCloseTheWindowAndSaveItsFittedGeometryWithoutANotice) {
  PageServer server(reportingPage, token);
  publishDiscovery(server.port());
  std::size_t loads = 0;
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number == SIGTERM ? "SIGTERM" : "SIGINT");
    // Saved off the right edge: the file changes only when the shell saves the fitted place.
    publishFile(dataFolder() / "window.json", R"({"h":500,"w":400,"x":3000,"y":100})");
    auto shell = startShell();
    ASSERT_TRUE(waitUntil([&] { return pageReports(server) > loads; }, 30s));
    loads = pageReports(server);
    shell->signal(number);
    const auto status = shell->waitExit(30s);
    ASSERT_TRUE(status.has_value()) << "the shell did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(readFile(dataFolder() / "window.json"), R"({"h":500,"w":400,"x":880,"y":100})");
  }
  // The controller stops the server with the shell: nothing is said about it running on.
  EXPECT_EQ(closeNotices(), 0);
  EXPECT_FALSE(std::filesystem::exists(dataFolder() / closeNoticeMark));
}

TEST_F(ShellTest, ClosingOnAServersPageSaysOnceThatTheServerKeepsRunning) {
  PageServer server(
      "<!DOCTYPE html><script>addEventListener('load', function () {"
      " window.ipc.postMessage('close'); });</script><p>closing</p>",
      token);
  publishDiscovery(server.port());
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    auto shell = startShell();
    const auto status = shell->waitExit(60s);
    ASSERT_TRUE(status.has_value()) << "the shell did not end";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(closeNotices(), 1);
  }
  const auto log = readFile(root_.path() / "shell.log");
  EXPECT_NE(log.find(closeNoticeText(executable_)), std::string::npos) << log;
}

TEST_F(ShellTest, SecondStartRaisesTheFirstAndExitsZero) {
  auto first = startShell();
  ASSERT_TRUE(waitForWindows(1));
  auto second = startShell();
  const auto status = second->waitExit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(countShellWindows(display_.name()), 1);
  EXPECT_TRUE(first->running());
}

}  // namespace
}  // namespace corvane::shell::testing
