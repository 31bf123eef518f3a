/*
 * Finds a usable Codex CLI once per process and runs it in a temporary home whose configuration
 * and environment point at a fake API. The result of the search is cached, and the path, the skip
 * message and the sandbox's `codex` link all come from it. A sandbox writes config.toml when it is
 * built; start() computes the environment afresh and launches the CLI, and run() also waits for it
 * and collects its lines. Hooks, extra configuration and variables therefore have to be set before
 * the start that should see them.
 */
#include "codex_cli.h"

#include <cstdlib>

namespace corvane::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The environment variable holding the fake's dummy key (config.toml names it as env_key).
constexpr const char* keyVariable = "CORVANE_FAKE_OPENAI_KEY";

// Variables that would send the CLI to another API, account or configuration, or make it think
// it runs inside another Codex session.
constexpr const char* unsetVariables[] = {"OPENAI_API_KEY",
                                          "OPENAI_BASE_URL",
                                          "OPENAI_ORG_ID",
                                          "OPENAI_PROJECT_ID",
                                          "CODEX_API_KEY",
                                          "CODEX_THREAD_ID",
                                          "CODEX_SANDBOX",
                                          "CODEX_SANDBOX_NETWORK_DISABLED",
                                          "CODEX_MANAGED_CONFIG_PATH",
                                          "RUST_LOG",
                                          "NO_PROXY",
                                          "no_proxy"};

// `why` is filled in along the way even when a later candidate works, so it explains something
// only while `path` is empty.
struct CliProbe {
  std::optional<fs::path> path;
  std::string why;
};

// CORVANE_CODEX_CLI when set, else the platform binaries of the npm package's optional packages.
std::vector<fs::path> cliCandidates() {
  // A chosen path replaces the list instead of heading it: if it does not work, the npm binaries
  // are not tried. An empty value counts as unset.
  if (const char* chosen = std::getenv("CORVANE_CODEX_CLI"); chosen && *chosen) return {chosen};
  fs::path packages = CORVANE_CODEX_PACKAGES;
  // Both architectures are listed without asking which one this machine has; probe() passes over a
  // binary that is missing or does not run.
  return {packages / "@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex",
          packages / "@openai/codex-linux-arm64/vendor/aarch64-unknown-linux-musl/bin/codex"};
}

// Waits before collecting the lines, so the output of a run that ends in time is not picked up
// halfway through.
CodexRun finish(ServerProcess& process, std::chrono::milliseconds limit) {
  CodexRun run;
  run.exitStatus = process.waitForExit(limit);
  run.output = process.lines();
  return run;
}

// An entry of `changes` without a value stands for a variable to take out of the environment, as
// environment() uses it for unsetVariables.
std::unique_ptr<ServerProcess> startCli(const fs::path& cli,
                                        const std::vector<std::string>& arguments,
                                        std::map<std::string, std::optional<std::string>> changes,
                                        const fs::path& folder) {
  auto process = std::make_unique<ServerProcess>(ServerOptions{
      .environment = std::move(changes),
      .workingFolder = folder,
      .program = cli,
      .arguments = arguments,
  });
  // `codex exec` reads a piped standard input to its end before it starts.
  process->closeInput();
  return process;
}

const CliProbe& probe() {
  // The initializer of a static local runs once, even with several threads calling, so the CLI is
  // launched for --version at most once per candidate. A CLI installed later is not noticed by the
  // same process.
  static CliProbe found = [] {
    CliProbe result;
    result.why =
        "the Codex CLI cannot be used (scripts/test installs it with `npm ci` in tests/codex): ";
    TempDir scratch;
    // A home of its own keeps the version check away from the configuration of whoever runs the
    // tests.
    std::map<std::string, std::optional<std::string>> changes{
        {"HOME", scratch.path().string()}, {"CODEX_HOME", (scratch / ".codex").string()}};
    fs::create_directories(scratch / ".codex");
    for (const fs::path& candidate : cliCandidates()) {
      // With an error code, a path that cannot be examined counts as missing instead of throwing.
      std::error_code error;
      if (!fs::is_regular_file(candidate, error)) {
        result.why += candidate.string() + " is missing; ";
        continue;
      }
      auto process = startCli(candidate, {"--version"}, changes, scratch.path());
      CodexRun run = finish(*process, std::chrono::seconds(60));
      std::string output = run.output.empty() ? "" : run.output.front();
      // A run killed at the time bound has no exit status, which does not equal 0, and a run
      // without output leaves an empty string, which fails the prefix test. Both are reported as
      // failures below.
      if (run.exitStatus == 0 && output.starts_with("codex-cli ")) {
        result.path = candidate;
        return result;
      }
      result.why += candidate.string() + " --version failed: " + output + "; ";
    }
    return result;
  }();
  return found;
}

// A TOML basic string.
std::string tomlString(std::string_view text) {
  // The escapes JSON writes for quotes, backslashes and control characters mean the same in a TOML
  // basic string: a"b becomes "a\"b", with the surrounding quotes included.
  return json(std::string(text)).dump();
}

}  // namespace

std::optional<fs::path> codexCli() {
  return probe().path;
}
std::string codexCliMissing() {
  return probe().why;
}
std::vector<json> CodexRun::events() const {
  std::vector<json> parsed;
  for (const std::string& line : output) {
    // With exceptions off, a line that is not JSON gives a discarded value and is left out, so
    // plain messages among the events do no harm.
    json value = json::parse(line, nullptr, false);
    if (!value.is_discarded()) parsed.push_back(std::move(value));
  }
  return parsed;
}

std::string CodexRun::threadId() const {
  for (const json& event : events()) {
    // A line such as 42 is valid JSON too, and value() throws on anything but an object, so the
    // kind is checked first. A missing thread_id becomes null here and fails is_string().
    if (event.is_object() && event.value("type", "") == "thread.started" &&
        event.value("thread_id", json()).is_string()) {
      return event["thread_id"].get<std::string>();
    }
  }
  return "";
}

CodexSandbox::CodexSandbox(const FakeResponsesApi& api)
    : dir_(std::make_unique<TempDir>()),
      home_(dir_->path() / "home"),
      codexHome_(home_ / ".codex"),
      bin_(dir_->path() / "bin"),
      apiUrl_(api.url()) {
  fs::create_directories(codexHome_);
  fs::create_directories(bin_);
  // Without a CLI the sandbox can still be built, only without the link; start() is what throws
  // then.
  if (std::optional<fs::path> cli = codexCli()) fs::create_symlink(*cli, bin_ / "codex");
  // Top-level keys first: the tables that addConfig() appends come after them.
  writeFile(codexHome_ / "config.toml",
            "model = \"gpt-5-codex\"\n"
            "model_provider = \"corvane-fake\"\n"
            "chatgpt_base_url = " +
                tomlString(apiUrl_ + "/backend-api/") +
                "\n"
                "check_for_update_on_startup = false\n"
                "\n[features]\nplugins = false\napps = false\nremote_plugin = false\n"
                "\n[analytics]\nenabled = false\n"
                "\n[model_providers.corvane-fake]\nname = \"Corvane fake\"\n"
                "base_url = " +
                tomlString(apiUrl_ + "/v1") + "\nenv_key = \"" + keyVariable +
                "\"\nwire_api = \"responses\"\n");
}

fs::path CodexSandbox::folder(std::string_view name) const {
  fs::path path = dir_->path() / "work" / name;
  fs::create_directories(path);
  // canonical() needs an existing path, so the folder is created first. Asking again for the same
  // name gives the same folder with its contents.
  return fs::canonical(path);
}

void CodexSandbox::addConfig(std::string_view toml) const {
  // The added text lands after the last table of the file, so a bare key at its start would belong
  // to that table. TOML does not allow a table to be defined twice, which rules out a second
  // [features].
  writeFile(codexHome_ / "config.toml",
            readFile(codexHome_ / "config.toml") + "\n" + std::string(toml) + "\n");
}

void CodexSandbox::setHooks(const std::vector<std::string>& events,
                            const std::string& command) const {
  nlohmann::json hooks = nlohmann::json::object();
  for (const std::string& event : events) {
    // For the event "Stop" this gives {"Stop": [{"hooks": [{"type": "command", "command":
    // ...}]}]}. json::array() is spelled out because nested braces alone can be taken for an
    // object. An event listed twice still gets one entry.
    hooks[event] = nlohmann::json::array(
        {{{"hooks", nlohmann::json::array({{{"type", "command"}, {"command", command}}})}}});
  }
  writeFile(codexHome_ / "hooks.json", nlohmann::json{{"hooks", hooks}}.dump(1));
}

std::map<std::string, std::optional<std::string>> CodexSandbox::environment() const {
  std::map<std::string, std::optional<std::string>> changes{{"HOME", home_.string()},
                                                            {"USERPROFILE", home_.string()},
                                                            {"CODEX_HOME", codexHome_.string()},
                                                            {keyVariable, "sk-test-dummy-key"},
                                                            {"HTTPS_PROXY", apiUrl_},
                                                            {"HTTP_PROXY", apiUrl_},
                                                            {"ALL_PROXY", apiUrl_},
                                                            {"https_proxy", apiUrl_},
                                                            {"http_proxy", apiUrl_},
                                                            {"all_proxy", apiUrl_}};
  // Later assignments win, so the order matters: fixed values, then removals, then PATH, and the
  // test's own variables last. setVariable() can thus bring back a removed name, but setting PATH
  // with it also drops the folder holding `codex`.
  for (const char* name : unsetVariables) changes[name] = std::nullopt;
  const char* path = std::getenv("PATH");
  changes["PATH"] = bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
  for (const auto& [name, value] : variables_) changes[name] = value;
  return changes;
}

std::unique_ptr<ServerProcess> CodexSandbox::start(const std::vector<std::string>& arguments,
                                                   const fs::path& folder) const {
  std::optional<fs::path> cli = codexCli();
  if (!cli) throw std::runtime_error(codexCliMissing());
  return startCli(*cli, arguments, environment(), folder);
}

CodexRun CodexSandbox::run(const std::vector<std::string>& arguments, const fs::path& folder,
                           std::chrono::milliseconds limit) const {
  // The process is a temporary that lives to the end of this statement, long enough for finish(),
  // and is dropped before run() returns.
  return finish(*start(arguments, folder), limit);
}

std::optional<fs::path> CodexSandbox::rollout(std::string_view threadId) const {
  std::error_code error;
  std::string suffix = "-" + std::string(threadId) + ".jsonl";
  // A missing sessions folder sets the error, so the loop does not run and the result is empty, as
  // for a thread without a file. The first match in directory order is returned.
  for (fs::recursive_directory_iterator it(codexHome_ / "sessions", error), end;
       !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("rollout-") && name.ends_with(suffix)) return it->path();
  }
  return std::nullopt;
}

}  // namespace corvane::test
