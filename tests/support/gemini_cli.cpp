/*
 * Finds the Gemini CLI, runs it in a throwaway home and reads back the files it leaves there. A
 * probe, made once per process, tries the script with --version inside a sandbox of its own, and
 * start() and run() use the path it accepted. The sandbox constructor writes settings.json, the
 * settings methods rewrite that file in place, and environment() is built afresh for each start,
 * so settings and variables have to be set before the CLI is started. Output comes back as the
 * lines of a GeminiRun, which parses them on demand.
 */
#include "gemini_cli.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace corvane::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Variables that would send the CLI to another account, API, configuration or sandbox.
constexpr const char* unsetVariables[] = {"GOOGLE_API_KEY",
                                          "GOOGLE_CLOUD_PROJECT",
                                          "GOOGLE_CLOUD_LOCATION",
                                          "GOOGLE_GENAI_USE_VERTEXAI",
                                          "GOOGLE_GENAI_USE_GCA",
                                          "GOOGLE_APPLICATION_CREDENTIALS",
                                          "GOOGLE_VERTEX_BASE_URL",
                                          "GOOGLE_GENAI_API_VERSION",
                                          "GEMINI_MODEL",
                                          "GEMINI_SANDBOX",
                                          "GEMINI_CLI_IDE_SERVER_PORT",
                                          "GEMINI_CLI_IDE_WORKSPACE_PATH",
                                          "TERM_PROGRAM",
                                          "ALL_PROXY",
                                          "all_proxy"};

// What the sandbox's settings.json starts with: API-key sign-in, nothing sent anywhere but the
// model API, no prompt that would wait for a person.
json baseSettings() {
  return {{"security",
           {{"auth", {{"selectedType", "gemini-api-key"}}}, {"folderTrust", {{"enabled", false}}}}},
          {"privacy", {{"usageStatisticsEnabled", false}}},
          {"telemetry", {{"enabled", false}}},
          {"general", {{"enableAutoUpdate", false}, {"enableAutoUpdateNotification", false}}}};
}

// path is set only after a successful --version run. why is then just the opening of the message
// with no reason after it, so it means something only while path is empty.
struct CliProbe {
  std::optional<fs::path> path;
  std::string why;
};

// An empty CORVANE_GEMINI_CLI counts as unset. The result may not exist: probe() and the sandbox
// constructor test for the file themselves.
fs::path cliCandidate() {
  if (const char* chosen = std::getenv("CORVANE_GEMINI_CLI"); chosen && *chosen) return chosen;
  return fs::path(CORVANE_GEMINI_PACKAGES) / "@google/gemini-cli/bundle/gemini.js";
}

const CliProbe& probe() {
  // The initializer of a static local runs once, so later callers get the same answer without
  // starting the CLI again, even if CORVANE_GEMINI_CLI has changed since.
  static CliProbe found = [] {
    CliProbe result;
    fs::path candidate = cliCandidate();
    result.why =
        "the Gemini CLI cannot be used (scripts/test installs it with `npm ci` in "
        "tests/gemini): ";
    std::error_code error;
    if (!fs::is_regular_file(candidate, error)) {
      result.why += candidate.string() + " is missing";
      return result;
    }
    FakeGeminiApi api;
    // The sandbox constructor asks cliCandidate(), not geminiCli(). Going through geminiCli()
    // would enter probe() again while its static is still being initialized.
    GeminiSandbox sandbox(api);
    // The lambda limits the life of the process: on return its destructor kills a CLI that is
    // still running after 60 seconds, before the sandbox folder is removed.
    GeminiRun run = [&] {
      ServerProcess process({.environment = sandbox.environment(),
                             .workingFolder = sandbox.home(),
                             .program = candidate,
                             .arguments = {"--version"}});
      GeminiRun ran;
      ran.exitStatus = process.waitForExit(std::chrono::seconds(60));
      ran.output = process.lines();
      return ran;
    }();
    // After a timeout exitStatus is empty, which does not compare equal to 0, so that case is
    // refused too, as is a clean exit that printed nothing.
    if (run.exitStatus == 0 && !run.output.empty()) {
      result.path = candidate;
    } else {
      result.why += candidate.string() + " --version failed: " + run.text();
    }
    return result;
  }();
  return found;
}

// Recurses only where both sides hold an object. Merging {"general": {"enableAutoUpdate": true}}
// into the base settings changes that one member and keeps enableAutoUpdateNotification, while an
// array, a plain value or null overwrites what was there.
void merge(json& into, const json& from) {
  for (const auto& [key, value] : from.items()) {
    if (value.is_object() && into.contains(key) && into[key].is_object()) {
      merge(into[key], value);
    } else {
      into[key] = value;
    }
  }
}

}  // namespace

std::optional<fs::path> geminiCli() {
  return probe().path;
}
std::string geminiCliMissing() {
  return probe().why;
}
std::vector<json> GeminiRun::events() const {
  std::vector<json> events;
  for (const std::string& line : output) {
    // With exceptions off, a line that does not parse becomes a discarded value, which is not an
    // object. A line holding a bare number or string is valid JSON but is dropped by the same
    // test.
    json event = json::parse(line, nullptr, false);
    if (event.is_object()) events.push_back(std::move(event));
  }
  return events;
}

std::string GeminiRun::sessionId() const {
  for (const json& event : events()) {
    if (event.value("type", "") == "init" && event.value("session_id", json()).is_string()) {
      return event["session_id"].get<std::string>();
    }
  }
  return "";
}

std::string GeminiRun::text() const {
  std::ostringstream joined;
  if (exitStatus) {
    joined << "[exit " << *exitStatus << "]\n";
  } else {
    joined << "[killed at the time bound]\n";
  }
  for (const std::string& line : output) joined << line << "\n";
  return joined.str();
}

// home_ and bin_ are built from dir_, so dir_ has to stay declared before them. Only the address
// of the API is kept here, so the fake must stay alive for as long as a CLI started from this
// sandbox runs.
GeminiSandbox::GeminiSandbox(const FakeGeminiApi& api)
    : dir_(std::make_unique<TempDir>()),
      home_(dir_->path() / "home"),
      bin_(dir_->path() / "bin"),
      apiUrl_(api.url()) {
  fs::create_directories(geminiDir());
  fs::create_directories(bin_);
  writeFile(geminiDir() / "settings.json", baseSettings().dump(2));
  // The candidate itself (the probe runs in a sandbox too): tests skip when it does not run.
  std::error_code error;
  if (fs::is_regular_file(cliCandidate(), error))
    fs::create_symlink(cliCandidate(), bin_ / "gemini");
}

fs::path GeminiSandbox::folder(std::string_view name) const {
  fs::path path = dir_->path() / "work" / name;
  fs::create_directories(path);
  // canonical() needs an existing folder, hence the creation first. It resolves symbolic links in
  // the temporary path, which matters because projectId() looks a folder up by its exact text.
  return fs::canonical(path);
}

void GeminiSandbox::mergeSettings(const json& settings) const {
  fs::path path = geminiDir() / "settings.json";
  json current = json::parse(readFile(path), nullptr, false);
  // A missing or unreadable settings file counts as an empty object, and the file then holds just
  // the merged settings.
  if (!current.is_object()) current = json::object();
  merge(current, settings);
  writeFile(path, current.dump(2));
}

void GeminiSandbox::setHooks(const std::map<std::string, std::string>& commands) const {
  json hooks = json::object();
  for (const auto& [event, command] : commands) {
    json hook = {
        {"type", "command"}, {"command", command}, {"name", "test-" + event}, {"timeout", 30000}};
    // json::array() spells out the lists, because a braced list of key and value pairs would
    // become an object. An empty command map ends as an empty "hooks" object, which clears earlier
    // hooks.
    hooks[event] = json::array({{{"matcher", ""}, {"hooks", json::array({hook})}}});
  }
  fs::path path = geminiDir() / "settings.json";
  json current = json::parse(readFile(path), nullptr, false);
  if (!current.is_object()) current = json::object();
  current["hooks"] = hooks;
  writeFile(path, current.dump(2));
}

// Parsing and printing the payload again puts it on one line whatever its layout. The newline
// passes through three readers: this literal yields two backslashes and n, the shell's double
// quotes reduce them to one, and JavaScript reads that as a line break. The log path stands in
// single quotes, so it must not contain one.
std::string GeminiSandbox::recordingHook(const fs::path& log) {
  return "node -e \"let s='';process.stdin.on('data',d=>s+=d).on('end',()=>require('fs')"
         ".appendFileSync(process.argv[1],JSON.stringify(JSON.parse(s))+'\\\\n'))\" '" +
         log.string() + "'";
}

std::map<std::string, std::optional<std::string>> GeminiSandbox::environment() const {
  std::map<std::string, std::optional<std::string>> changes{
      {"HOME", home_.string()},
      {"USERPROFILE", home_.string()},
      {"GEMINI_API_KEY", "fake-gemini-api-key"},
      {"GOOGLE_GEMINI_BASE_URL", apiUrl_},
      {"GEMINI_CLI_SYSTEM_SETTINGS_PATH", (dir_->path() / "no-system-settings.json").string()},
      {"GEMINI_CLI_SYSTEM_DEFAULTS_PATH", (dir_->path() / "no-system-defaults.json").string()},
      {"GEMINI_TELEMETRY_ENABLED", "false"},
      {"HTTPS_PROXY", apiUrl_},
      {"HTTP_PROXY", apiUrl_},
      {"https_proxy", apiUrl_},
      {"http_proxy", apiUrl_},
      {"NO_PROXY", "127.0.0.1,localhost,::1"},
      {"no_proxy", "127.0.0.1,localhost,::1"}};
  // Order decides who wins: the fixed values, then the removals, then PATH, and last the test's
  // own variables, so setVariable() can replace PATH or bring back a name removed here.
  for (const char* name : unsetVariables) changes[name] = std::nullopt;
  const char* path = std::getenv("PATH");
  changes["PATH"] = bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
  for (const auto& [name, value] : variables_) changes[name] = value;
  return changes;
}

std::unique_ptr<ServerProcess> GeminiSandbox::start(const std::vector<std::string>& arguments,
                                                    const fs::path& folder) const {
  // The first call in a process may run the whole probe, so it can take far longer than later
  // ones.
  std::optional<fs::path> cli = geminiCli();
  if (!cli) throw std::runtime_error(geminiCliMissing());
  return std::make_unique<ServerProcess>(ServerOptions{.environment = environment(),
                                                       .workingFolder = folder,
                                                       .program = *cli,
                                                       .arguments = arguments});
}

GeminiRun GeminiSandbox::run(const std::vector<std::string>& arguments, const fs::path& folder,
                             std::chrono::milliseconds limit) const {
  std::unique_ptr<ServerProcess> process = start(arguments, folder);
  GeminiRun run;
  run.exitStatus = process->waitForExit(limit);
  // The lines are copied before the process is dropped at return, which kills it if the limit has
  // passed. A run cut off that way still carries what it had printed.
  run.output = process->lines();
  return run;
}

std::string GeminiSandbox::projectId(const fs::path& folder) const {
  json projects = json::parse(readFile(geminiDir() / "projects.json"), nullptr, false);
  if (!projects.is_object() || !projects.value("projects", json()).is_object()) return "";
  // The key has to match letter for letter, so pass the path that folder() returned. A missing
  // projects.json or an unknown folder gives an empty id.
  json id = projects["projects"].value(folder.string(), json());
  return id.is_string() ? id.get<std::string>() : "";
}

std::vector<fs::path> GeminiSandbox::chatFiles(const fs::path& folder) const {
  std::vector<fs::path> files;
  std::string id = projectId(folder);
  if (id.empty()) return files;
  std::error_code error;
  // With an error code given, a chats folder that does not exist yields no entries instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(geminiDir() / "tmp" / id / "chats", error)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("session-") && name.ends_with(".jsonl")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace corvane::test
