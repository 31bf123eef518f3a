// Finding the window of a shell that is already running (X11 WM_CLASS "CorvaneApp").
#pragma once

namespace corvane::shell {

inline constexpr const char* windowClass = "CorvaneApp";

// When a top-level window of class "CorvaneApp" exists on the display, shows it in its normal
// state (not minimized, not maximized), raises and activates it, and returns true.
bool activateRunningInstance();

}  // namespace corvane::shell
