/*
 * Runs nextPollStep over a table of cases and checks the state it returns and the address to load,
 * if there is one. Each row gives the state before, the address found and whether its server is
 * alive.
 */
#include "window/poll.h"

#include <gtest/gtest.h>

namespace corvane::shell {
namespace {

// The two addresses differ in the port alone, so "otherPort" shows that a new port with the same
// token is loaded anew.
const std::string urlA = "http://127.0.0.1:4747/?t=abcDEF0123456789";
const std::string urlB = "http://127.0.0.1:4748/?t=abcDEF0123456789";

struct PollCase {
  const char* name;
  PollState before;
  std::optional<std::string> url;
  bool alive;
  PollState after;
  std::optional<std::string> navigate;
};

class PollStepTest : public ::testing::TestWithParam<PollCase> {};

// A dead new address is not remembered: "newButDead" keeps urlA and turns lastAlive false.
TEST_P(PollStepTest, LoadsANewOrRevivedServerOnce) {
  const auto& c = GetParam();
  const auto step = nextPollStep(c.before, c.url, c.alive);
  EXPECT_EQ(step.state.lastUrl, c.after.lastUrl);
  EXPECT_EQ(step.state.lastAlive, c.after.lastAlive);
  EXPECT_EQ(step.navigate, c.navigate);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PollStepTest,
    ::testing::Values(
        PollCase{"noUrlKeepsState", {urlA, true}, std::nullopt, false, {urlA, true}, std::nullopt},
        PollCase{"firstAnswer", {"", false}, urlA, true, {urlA, true}, urlA},
        PollCase{"sameLiveServer", {urlA, true}, urlA, true, {urlA, true}, std::nullopt},
        PollCase{"revived", {urlA, false}, urlA, true, {urlA, true}, urlA},
        PollCase{"otherPort", {urlA, true}, urlB, true, {urlB, true}, urlB},
        PollCase{"stopped", {urlA, true}, urlA, false, {urlA, false}, std::nullopt},
        PollCase{"newButDead", {urlA, true}, urlB, false, {urlA, false}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::shell
