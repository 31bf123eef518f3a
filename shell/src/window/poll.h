// The background check that switches the view to a server as soon as one answers.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane::shell {

struct PollState {
  std::string lastUrl;
  bool lastAlive = false;
};

struct PollStep {
  PollState state;
  std::optional<std::string> navigate;  // the URL to send the view to, if any
};

// One check's outcome. `url` is the discovered server URL (none: nothing changes); `alive` is
// whether the probe on it succeeded. A live URL is loaded unless it is the one already loaded
// while the server was last seen alive.
PollStep nextPollStep(const PollState& state, const std::optional<std::string>& url, bool alive);

// Every 1.5 s, discover and probe; calls `navigate` with each URL to load and stops when it
// returns false (the event loop has ended). Never returns otherwise.
void runPollLoop(const std::filesystem::path& executable, PollState state,
                 const std::function<bool(const std::string&)>& navigate);

}  // namespace corvane::shell
