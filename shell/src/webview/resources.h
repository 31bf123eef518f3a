// Text resources compiled into the program.
#pragma once

#include <string_view>

namespace corvane::shell {

// Run at document start in every page: window.ipc, window.__corvaneApp, the "app" class and the
// resize bands.
std::string_view injectedScript();

// The "No active session" page shown while no server answers.
std::string_view builtinPage();

}  // namespace corvane::shell
