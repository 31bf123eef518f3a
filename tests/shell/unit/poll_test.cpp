/*
 * Runs nextPollStep over a table in which a server appears, misses checks, goes and comes back.
 * Each step takes the state left by the last poll, the URL now discovered and whether it answered,
 * and gives the next state plus, in some cases, a URL to load or a request for the built-in page.
 */
#include "window/poll.h"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

const std::string urlA = "http://127.0.0.1:4747/?t=abcDEF0123456789";
const std::string urlB = "http://127.0.0.1:4748/?t=abcDEF0123456789";

struct PollCase {
  const char* name;
  // States are written as {lastUrl, lastAlive, missed}; a missed that is left out keeps its
  // default.
  PollState before;
  std::optional<std::string> url;
  bool alive;
  PollState after;
  std::optional<std::string> navigate;
  bool builtInPage = false;
};

class PollStepTest : public ::testing::TestWithParam<PollCase> {};

TEST_P(PollStepTest, LoadsANewOrRevivedServerOnceAndLeavesAServerThatHasGone) {
  const auto& c = GetParam();
  const auto step = nextPollStep(c.before, c.url, c.alive);
  EXPECT_EQ(step.state.lastUrl, c.after.lastUrl);
  EXPECT_EQ(step.state.lastAlive, c.after.lastAlive);
  EXPECT_EQ(step.state.missed, c.after.missed);
  EXPECT_EQ(step.navigate, c.navigate);
  EXPECT_EQ(step.showBuiltInPage, c.builtInPage);
}

// A live URL is loaded only when it differs from lastUrl or lastAlive is false, so one miss
// between two answers reloads nothing. The second miss clears lastAlive but keeps lastUrl. In
// newButDead, urlB does not answer: it counts as a miss of the page shown and is not remembered.
INSTANTIATE_TEST_SUITE_P(
    Cases, PollStepTest,
    ::testing::Values(
        PollCase{"firstAnswer", {"", false}, urlA, true, {urlA, true}, urlA},
        PollCase{"sameLiveServer", {urlA, true}, urlA, true, {urlA, true}, std::nullopt},
        PollCase{"sameServerAfterAMiss", {urlA, true, 1}, urlA, true, {urlA, true}, std::nullopt},
        PollCase{"revived", {urlA, false}, urlA, true, {urlA, true}, urlA},
        PollCase{"otherPort", {urlA, true}, urlB, true, {urlB, true}, urlB},
        // One missed check keeps the page; the next one leaves it.
        PollCase{"stoppedOnce", {urlA, true}, urlA, false, {urlA, true, 1}, std::nullopt},
        PollCase{"stoppedTwice", {urlA, true, 1}, urlA, false, {urlA, false}, std::nullopt, true},
        PollCase{
            "liveFileGoneOnce", {urlA, true}, std::nullopt, false, {urlA, true, 1}, std::nullopt},
        PollCase{"liveFileGoneTwice",
                 {urlA, true, 1},
                 std::nullopt,
                 false,
                 {urlA, false},
                 std::nullopt,
                 true},
        PollCase{"newButDead", {urlA, true, 1}, urlB, false, {urlA, false}, std::nullopt, true},
        // Nothing shown yet: nothing to leave.
        PollCase{"stillNothing", {urlA, false}, std::nullopt, false, {urlA, false}, std::nullopt},
        PollCase{"failsProof", {"", false}, urlA, false, {"", false}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::shell
