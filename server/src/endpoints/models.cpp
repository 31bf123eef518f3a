/*
 * Answers the page's request for the model list. A plain request is served from a cache file under
 * the home folder when that file parses as a non-empty array; otherwise, or when a refresh is
 * asked for, a Node script is run and its output parsed. Each source reports failure as an empty
 * optional, so the attempts fall through to an empty array instead of an error.
 */
#include "endpoints/models.h"

#include <system_error>

#include "platform/files.h"
#include "platform/home.h"
#include "platform/platform.h"

namespace corvane {

std::optional<std::filesystem::path> modelsCacheFile() {
  std::optional<std::filesystem::path> home = homeFolder();
  if (!home) return std::nullopt;
  return *home / ".corvane" / "models-cache.json";
}

std::filesystem::path modelsScript(const std::filesystem::path& serverDir) {
  std::filesystem::path folder = serverDir;
  // "/x/server/" names the same folder as "/x/server".
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  // For "/x/server" the parent is "/x" and the script "/x/cli/run-local.mjs"; a bare "server" has
  // an empty parent, which gives "server/cli/run-local.mjs".
  std::filesystem::path parent = folder.parent_path();
  if (parent.empty()) parent = folder;
  return parent / "cli" / "run-local.mjs";
}

std::optional<Json> modelsFromCache(std::string_view text) {
  std::optional<Json> list = parseJson(text);
  // An empty cached array counts as no cache, so listModels goes on to ask the script, whose own
  // empty array is accepted as the answer.
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  return list;
}

std::optional<Json> modelsFromScriptOutput(std::string_view output) {
  std::optional<Json> list = parseJson(output);
  if (!list || !list->is_array()) return std::nullopt;
  return list;
}

std::vector<std::string> modelsScriptArguments(const std::filesystem::path& script, bool refresh) {
  std::vector<std::string> arguments{platform::pathToUtf8(script), "--models", "--json"};
  if (refresh) arguments.emplace_back("--refresh");
  return arguments;
}

std::optional<Json> runModelsScript(const std::filesystem::path& program,
                                    const std::filesystem::path& script, bool refresh,
                                    std::chrono::milliseconds timeLimit) {
  platform::ChildOptions options;
  options.program = program;
  options.arguments = modelsScriptArguments(script, refresh);
  options.output.kind = platform::ChildStream::Kind::capture;
  options.error.kind = platform::ChildStream::Kind::capture;
  options.timeLimit = timeLimit;
  platform::ChildResult result = platform::runChild(options);
  // Output is looked at only when the child started and ended in time, so a list cut off by the
  // time limit is not used.
  if (!result.started || result.timedOut) return std::nullopt;
  return modelsFromScriptOutput(result.output);
}

Json listModels(const std::filesystem::path& serverDir, bool refresh) {
  if (!refresh) {
    if (std::optional<std::filesystem::path> cache = modelsCacheFile()) {
      if (std::optional<std::string> text = readWholeFile(*cache)) {
        if (std::optional<Json> list = modelsFromCache(*text)) return *list;
      }
    }
  }
  std::filesystem::path script = modelsScript(serverDir);
  // With an error code, exists() returns false on a file system error instead of throwing.
  std::error_code error;
  if (std::filesystem::exists(script, error)) {
    if (std::optional<Json> list =
            runModelsScript("node", script, refresh, modelsScriptTimeLimit)) {
      return *list;
    }
  }
  return Json::array();
}

Reply handleModels(ServerState& state, const HttpRequest& request) {
  // Only the exact value "1" skips the cache; "refresh=true" is still served from it.
  bool refresh = queryParam(request.query, "refresh") == "1";
  return jsonReply(Json{{"models", listModels(state.serverDir, refresh)}, {"ok", true}});
}

}  // namespace corvane
