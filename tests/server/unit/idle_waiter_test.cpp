/*
 * Checks the two ends of a session's wait. The hook side decides from the entrypoint and hook
 * input whether to wait, then turns the answer's runs into a wake message and status reports. The
 * registry side hands out a ticket per wait, so a replaced waiter can be told from its successor.
 */
#include "idle_waiter.h"

#include <gtest/gtest.h>

#include "registry/waiters.h"

namespace corvane::hook {
namespace {

TEST(IdleWaiter, WaitsOnlyForInteractiveSessionsWithAnId) {
  EXPECT_TRUE(waitsForEntrypoint("cli"));
  // The match is exact and case-sensitive, so "CLI" is refused too.
  for (std::string_view other : {"sdk-cli", "", "claude-desktop", "CLI"}) {
    EXPECT_FALSE(waitsForEntrypoint(other)) << other;
  }
  EXPECT_EQ(waitRequest(Json{{"session_id", "s1"}, {"hook_event_name", "Stop"}}),
            (Json{{"id", "s1"}}));
  EXPECT_FALSE(waitRequest(Json{{"session_id", ""}}));
  EXPECT_FALSE(waitRequest(Json{{"session_id", 5}}));
  EXPECT_FALSE(waitRequest(Json::object()));
}

TEST(IdleWaiter, WakesWithTheRunsMessageAndReportsEachDelivery) {
  // The blank second run adds neither text nor a report; the third has no "text", so its "task" is
  // used.
  Json answer = {{"runs",
                  {{{"text", "First line\nmore"}, {"flow", {{"delivery", "d1"}}}},
                   {{"text", "  "}},
                   {{"task", "Second"}, {"flow", {{"delivery", "d2"}}}}}}};
  std::optional<Wake> wake = wakeFromAnswer("s1", answer);
  ASSERT_TRUE(wake);
  EXPECT_EQ(wake->message, "First line\nmore\n\nSecond");
  // Two deliveries give two "delivered" reports, then one "working" report whose note stops at the
  // message's first line break.
  ASSERT_EQ(wake->reports.size(), 3u);
  EXPECT_EQ(wake->reports[0]["status"], "delivered");
  EXPECT_EQ(wake->reports[0]["step"], "d1");
  EXPECT_EQ(wake->reports[1]["step"], "d2");
  EXPECT_EQ(wake->reports[2]["status"], "working");
  EXPECT_EQ(wake->reports[2]["note"], "First line");
  EXPECT_EQ(wake->reports[2]["from"], "s1");
  // An ended wait, or runs with nothing to say, wake nobody.
  for (const Json& quiet : {Json{{"ended", "replaced"}, {"runs", Json::array()}},
                            Json{{"runs", {{{"text", " "}}}}}, Json::object()}) {
    EXPECT_FALSE(wakeFromAnswer("s1", quiet)) << quiet.dump();
  }
}

}  // namespace
}  // namespace corvane::hook

namespace corvane {
namespace {

TEST(Waiters, OnePerSessionBoundedInNumber) {
  Waiters waiters;
  std::optional<std::uint64_t> first = startWaiter(waiters, "a");
  std::optional<std::uint64_t> second = startWaiter(waiters, "a");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(waiterHolds(waiters, "a", *first));
  EXPECT_TRUE(waiterHolds(waiters, "a", *second));
  // The ended waiter's leaving does not end the newer one.
  endWaiterTicket(waiters, "a", *first);
  EXPECT_TRUE(waiterHolds(waiters, "a", *second));
  EXPECT_TRUE(endWaiter(waiters, "a"));
  EXPECT_FALSE(endWaiter(waiters, "a"));

  // Session "a" must be gone by now: if it still held a place, the last of these maxWaiters starts
  // would be refused.
  for (std::size_t i = 0; i < maxWaiters; ++i) {
    ASSERT_TRUE(startWaiter(waiters, "s" + std::to_string(i)));
  }
  EXPECT_FALSE(startWaiter(waiters, "one more"));
  // A session that has one replaces it in place.
  EXPECT_TRUE(startWaiter(waiters, "s0"));
}

}  // namespace
}  // namespace corvane
