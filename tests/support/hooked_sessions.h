// What a test sees of hooked agent sessions through a started server: its live sessions
// (GET /api/state) and the progress reports it passed on (its output's "op" lines).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::test {

// The one live session, or null when there is none or more than one.
nlohmann::json onlySession(const StartedServer& server);

// The progress reports the server passed on for a session, in order.
std::vector<nlohmann::json> progressOf(const StartedServer& server, const std::string& id);

// The one live session once it is active (waiting up to `limit`), else null.
nlohmann::json activeSession(const StartedServer& server, std::chrono::milliseconds limit);

// The session's progress reports once the last one has `value` as its `key` (waiting up to
// `limit`), else none.
std::vector<nlohmann::json> reportsOnceLast(const StartedServer& server, const std::string& id,
                                            const std::string& key, const std::string& value,
                                            std::chrono::milliseconds limit);

// The lines of a text file (none when it is missing), such as the connector's CORVANE_HOOK_LOG.
std::vector<std::string> fileLines(const std::filesystem::path& path);

}  // namespace corvane::test
