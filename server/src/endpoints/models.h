// GET /api/models: the model list from the cache or the model script.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "service/server_state.h"
#include "util/json.h"

namespace corvane {

// A script that has not ended by then is killed and counts as having printed nothing.
inline constexpr std::chrono::milliseconds modelsScriptTimeLimit{60000};

// <home>/.corvane/models-cache.json, or nothing without a home folder.
std::optional<std::filesystem::path> modelsCacheFile();

// <parent of serverDir>/cli/run-local.mjs; serverDir itself stands in when it has no parent.
std::filesystem::path modelsScript(const std::filesystem::path& serverDir);

// The cached list when the text is a JSON array with at least one element.
std::optional<Json> modelsFromCache(std::string_view text);
// The script's list when its output is one JSON array, an empty one included.
std::optional<Json> modelsFromScriptOutput(std::string_view output);

std::vector<std::string> modelsScriptArguments(const std::filesystem::path& script, bool refresh);

// Runs `program` (normally "node", found by PATH) on the script and reads the list it prints;
// nothing when it cannot be started, runs past `timeLimit` or prints no array.
std::optional<Json> runModelsScript(const std::filesystem::path& program,
                                    const std::filesystem::path& script, bool refresh,
                                    std::chrono::milliseconds timeLimit);

// The cache unless `refresh`, else the script's list, else an empty array; never fails.
Json listModels(const std::filesystem::path& serverDir, bool refresh);

Reply handleModels(ServerState& state, const HttpRequest& request);

}  // namespace corvane
