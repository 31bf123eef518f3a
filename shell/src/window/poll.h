// The background check that switches the view to a server as soon as one proves itself, and
// back to the built-in "No active session" page once it has gone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace corvane::shell {

// Checks in a row that find no server before the view leaves it: one missed check (a server
// busy for a moment) keeps the page.
inline constexpr int missedChecksBeforeBuiltInPage = 2;

struct PollState {
  std::string lastUrl;
  bool lastAlive = false;
  int missed = 0;  // checks in a row without a server since it was last seen alive
};

struct PollStep {
  PollState state;
  std::optional<std::string> navigate;  // the URL to send the view to, if any
  bool showBuiltInPage = false;         // the server has gone: back to the built-in page
};

// One check's outcome. `url` is the discovered server URL (none: no live.json, or a bad one);
// `alive` is whether the server at it proved itself. A live URL is loaded unless it is the one
// already loaded while the server was last seen alive. A server seen alive that is then missing
// for missedChecksBeforeBuiltInPage checks in a row gives the built-in page.
PollStep nextPollStep(const PollState& state, const std::optional<std::string>& url, bool alive);

// What the view is told to show: a URL, or the built-in page when `url` is none.
using ShowContent = std::function<bool(const std::optional<std::string>& url)>;

// Every 1.5 s, discover and prove; calls `show` for each change and stops when it returns false
// (the event loop has ended). Never returns otherwise.
void runPollLoop(const std::filesystem::path& executable, PollState state, const ShowContent& show);

}  // namespace corvane::shell
