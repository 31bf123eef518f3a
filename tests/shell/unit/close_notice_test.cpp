/*
 * Checks that the notice shown on closing is handed out once per data folder, and only for a page
 * served by a local server. A mark file in that folder carries the state from one takeCloseNotice
 * call to the next, so the tests that take a notice start from a fresh temporary folder.
 */
#include "window/close_notice.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace corvane::shell {
namespace {

const std::filesystem::path executable = std::filesystem::path("R") / "app" / "bin" / "corvane";

TEST(CloseNoticeTest, IsTakenOnceOnAServersPageAndNamesTheStopCommand) {
  testing::TempDir data;
  const auto first = takeCloseNotice(data.path(), executable, "http://127.0.0.1:4747/?t=abc");
  ASSERT_TRUE(first.has_value());
  const auto controller = (std::filesystem::path("R") / "cli" / "corvane.mjs").string();
  EXPECT_NE(first->find("keeps running"), std::string::npos) << *first;
  EXPECT_TRUE(first->ends_with("node \"" + controller + "\" stop")) << *first;
  EXPECT_TRUE(std::filesystem::exists(data.path() / closeNoticeMark));
  // The mark is in the folder by now, so another host and port get nothing either: once per
  // folder, not per server.
  EXPECT_EQ(takeCloseNotice(data.path(), executable, "http://localhost:4748/"), std::nullopt);
}

TEST(CloseNoticeTest, IsNotTakenOnAPageThatIsNoServers) {
  testing::TempDir data;
  for (const char* url : {"", "about:blank", "https://127.0.0.1:4747/", "http://127.0.0.10:4747/",
                          "http://example.com/", "file:///tmp/page.html"}) {
    EXPECT_EQ(takeCloseNotice(data.path(), executable, url), std::nullopt) << url;
  }
  // A refused page must not use up the notice, or the first real server page would get none.
  EXPECT_FALSE(std::filesystem::exists(data.path() / closeNoticeMark));
}

TEST(CloseNoticeTest, NamesTheControllerVaguelyWithoutAnInstallFolder) {
  EXPECT_NE(closeNoticeText("corvane").find("node cli/corvane.mjs stop (in Corvane's folder)"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::shell
