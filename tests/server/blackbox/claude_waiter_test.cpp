// The idle waiter with the real interactive CLI under a pseudo-terminal: page messages to a
// session idle at its prompt reach the model with nobody at the terminal, once each, and the
// waiters never pile up or outlive the session.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "claude_cli.h"
#include "claude_install.h"
#include "claude_terminal.h"
#include "fake_messages_api.h"
#include "harness.h"

namespace corvane::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ClaudeWaiter : public testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_CLAUDE_CLI();
    if (serverIsWindowsBuild()) GTEST_SKIP() << "runs the Linux install, not the Windows server";
  }
};

TEST_F(ClaudeWaiter, PageMessagesWakeAnIdleSessionOnceEachAndNoWaiterOutlivesIt) {
  FakeMessagesApi api;
  ClaudeSandbox claude(api);
  Install install(claude);
  install.serve();
  api.keepQueueForToolRequests();
  api.setDefaultReply(FakeReply::text("Okay."));
  fs::path folder = claude.folder("project");
  ClaudeTerminal terminal(claude, folder, {"Start the work"});
  if (!terminal.started()) GTEST_SKIP() << "no pseudo-terminal can be had here";

  std::string id;
  auto idleWithOneWaiter = [&] {
    json session = install.session();
    if (!session.is_object() || session["active"] != 0.0) return false;
    id = session["id"];
    return install.waiterProcesses() == 1;
  };
  ASSERT_TRUE(waitUntil(idleWithOneWaiter, 60s, 50ms))
      << "no idle session with its waiter; waiters: " << install.waiterProcesses()
      << "\nscreen: " << terminal.screen() << "\nstate: " << install.snapshot().dump();

  // Five messages in a row, nobody at the terminal: each reaches the model once and is delivered.
  int mostWaiters = 0;
  for (int i = 1; i <= 5; ++i) {
    std::string text = "Page message number " + std::to_string(i);
    install.call("/api/op", {{"op", {{"op", "say"}, {"session", id}, {"text", text}}}});
    ASSERT_TRUE(waitUntil(
        [&] {
          mostWaiters = std::max(mostWaiters, install.waiterProcesses());
          return conversationRequestsEndingWith(api, text) > 0;
        },
        20s, 20ms))
        << text << " never reached the model; screen: " << terminal.screen();
    ASSERT_TRUE(waitUntil(
        [&] {
          json deliveries = install.snapshot()["deliveries"][id];
          return deliveries.is_array() && deliveries.back()["state"] == "delivered";
        },
        10s))
        << install.snapshot()["deliveries"].dump();
    ASSERT_TRUE(waitUntil(idleWithOneWaiter, 20s, 20ms))
        << "after " << text << ": waiters " << install.waiterProcesses();
    EXPECT_EQ(conversationRequestsEndingWith(api, text), 1)
        << text << " was handed over more than once";
  }
  EXPECT_LE(mostWaiters, 1);

  // The model reads it as the user's message from Corvane; the terminal's line says so.
  // (The CLI wraps it in its notice of a background event: "[SYSTEM NOTIFICATION - NOT USER
  // INPUT]".)
  std::string last;
  for (const json& body : api.messageBodies()) {
    std::string dumped = body.dump();
    if (dumped.find("Page message number 5") != std::string::npos) last = dumped;
  }
  EXPECT_NE(last.find("The user sent this from the Corvane page:"), std::string::npos) << last;
  EXPECT_TRUE(terminal.shows("Message from Corvane")) << terminal.screen();

  // A prompt typed meanwhile: the session works, then waits again with one waiter, not two.
  terminal.type("Typed at the terminal");
  terminal.type("\r");
  ASSERT_TRUE(waitUntil(
      [&] { return conversationRequestsEndingWith(api, "Typed at the terminal") > 0; }, 20s))
      << terminal.screen();
  ASSERT_TRUE(waitUntil(idleWithOneWaiter, 20s, 20ms)) << "waiters: " << install.waiterProcesses();

  // The session ends: its waiter goes with it.
  terminal.end();
  EXPECT_TRUE(waitUntil([&] { return install.waiterProcesses() == 0; }, 10s))
      << "waiters left: " << install.waiterProcesses();
}

}  // namespace
}  // namespace corvane::test
