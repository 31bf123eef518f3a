/*
 * Watches for a server and tells the view when to change. runPollLoop does the waiting and
 * checking, while nextPollStep decides from its arguments alone and returns the state for the next
 * round.
 */
#include "window/poll.h"

#include <chrono>
#include <thread>

#include "window/discovery.h"

namespace corvane::shell {

PollStep nextPollStep(const PollState& state, const std::optional<std::string>& url, bool alive) {
  if (url && alive) {
    if (*url == state.lastUrl && state.lastAlive) return {{state.lastUrl, true, 0}, std::nullopt};
    return {{*url, true, 0}, *url};
  }
  // Misses count only while a server was last seen alive, so the built-in page is not requested
  // again and again.
  if (!state.lastAlive) return {state, std::nullopt};
  PollState next{state.lastUrl, true, state.missed + 1};
  if (next.missed < missedChecksBeforeBuiltInPage) return {next, std::nullopt};
  // With lastAlive false, even the same URL is loaded again once its server returns.
  return {{state.lastUrl, false, 0}, std::nullopt, true};
}

void runPollLoop(const std::filesystem::path& executable, PollState state,
                 const ShowContent& show) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto url = discoverServerUrl(executable);
    const bool alive = url && proveServer(*url);
    auto step = nextPollStep(state, url, alive);
    state = step.state;
    if (step.navigate && !show(step.navigate)) return;
    if (step.showBuiltInPage && !show(std::nullopt)) return;
  }
}

}  // namespace corvane::shell
