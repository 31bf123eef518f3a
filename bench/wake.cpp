// How fast a page message reaches an interactive Claude Code session idle at its prompt: from
// the page's "say" (POST /api/op) to the model's request that carries it, through the controller,
// the server and the session's idle waiter, with the real CLI in a pseudo-terminal against the
// fake Messages API. Side by side in the same run, the reference: the same text typed at the
// terminal, to the model's request. Prints the median and the worst of each and their ratio; the
// target is a worst of at most 2 s.
//
// Usage: corvane_bench_wake [rounds]   (default 10)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "claude_cli.h"
#include "claude_install.h"
#include "claude_terminal.h"
#include "fake_messages_api.h"
#include "harness.h"

namespace {

using namespace corvane::test;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  if (!claudeCli()) {
    std::fprintf(stderr, "the Claude Code CLI is not installed: %s\n", claudeCliMissing().c_str());
    return 1;
  }
  FakeMessagesApi api;
  ClaudeSandbox claude(api);
  Install install(claude);
  install.serve();
  api.keepQueueForToolRequests();
  api.setDefaultReply(FakeReply::text("Okay."));
  ClaudeTerminal terminal(claude, claude.folder("project"), {"Start"});
  if (!terminal.started()) {
    std::fprintf(stderr, "no pseudo-terminal can be had here\n");
    return 1;
  }
  std::string id;
  auto idleWithOneWaiter = [&] {
    nlohmann::json session = install.session();
    if (!session.is_object() || session["active"] != 0.0) return false;
    id = session["id"];
    return install.waiterProcesses() == 1;
  };
  auto reached = [&](const std::string& text) {
    return waitUntil([&] { return conversationRequestsEndingWith(api, text) > 0; }, 30s, 2ms);
  };

  std::vector<double> said, typed;
  for (int round = 0; round < rounds; ++round) {
    if (!waitUntil(idleWithOneWaiter, 30s, 5ms)) {
      std::fprintf(stderr, "the session is not idle with its waiter\n");
      return 1;
    }
    std::string text = "Page message " + std::to_string(round);
    auto start = Clock::now();
    install.call("/api/op", {{"op", {{"op", "say"}, {"session", id}, {"text", text}}}});
    if (!reached(text)) {
      std::fprintf(stderr, "%s never reached the model\n", text.c_str());
      return 1;
    }
    said.push_back(std::chrono::duration<double>(Clock::now() - start).count());

    if (!waitUntil(idleWithOneWaiter, 30s, 5ms)) return 1;
    text = "Typed message " + std::to_string(round);
    terminal.type(text);
    // Enter once the line shows, so that only the submit is timed.
    waitUntil([&] { return terminal.shows(text); }, 5s, 2ms);
    start = Clock::now();
    terminal.type("\r");
    if (!reached(text)) {
      std::fprintf(stderr, "%s never reached the model\n", text.c_str());
      return 1;
    }
    typed.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  double saidWorst = *std::max_element(said.begin(), said.end());
  double typedWorst = *std::max_element(typed.begin(), typed.end());
  std::printf("page say -> model request, idle session: median %.3f s, worst %.3f s (%d rounds)\n",
              median(said), saidWorst, rounds);
  std::printf("typed at the terminal -> model request:  median %.3f s, worst %.3f s\n",
              median(typed), typedWorst);
  std::printf("ratio of the medians (say / typed): %.2f\n", median(said) / median(typed));
  std::printf("target: worst <= 2 s: %s\n", saidWorst <= 2.0 ? "met" : "NOT met");
  terminal.end();
  return 0;
}
