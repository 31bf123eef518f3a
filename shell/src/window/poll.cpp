/*
 * Repeats discovery and probing, and leaves the decision to nextPollStep, which has no side
 * effects. The loop carries the returned state into the next round.
 */
#include "window/poll.h"

#include <chrono>
#include <thread>

#include "window/discovery.h"

namespace corvane::shell {

PollStep nextPollStep(const PollState& state, const std::optional<std::string>& url, bool alive) {
  if (!url) return {state, std::nullopt};
  // Keeps lastUrl but clears lastAlive, so the same URL is loaded again once its server is back.
  if (!alive) return {{state.lastUrl, false}, std::nullopt};
  if (*url == state.lastUrl && state.lastAlive) return {state, std::nullopt};
  return {{*url, true}, *url};
}

void runPollLoop(const std::filesystem::path& executable, PollState state,
                 const std::function<bool(const std::string&)>& navigate) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto url = discoverServerUrl(executable);
    const bool alive = url && probeServer(*url);
    auto step = nextPollStep(state, url, alive);
    state = step.state;
    if (step.navigate && !navigate(*step.navigate)) return;
  }
}

}  // namespace corvane::shell
