#include "claude_cli.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvane::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Variables that would send the CLI to another API, account or configuration, or make it think
// it runs inside another Claude Code session.
constexpr const char* unsetVariables[] = {"ANTHROPIC_AUTH_TOKEN",
                                          "ANTHROPIC_MODEL",
                                          "ANTHROPIC_SMALL_FAST_MODEL",
                                          "ANTHROPIC_CUSTOM_HEADERS",
                                          "CLAUDE_CODE_OAUTH_TOKEN",
                                          "CLAUDE_CODE_USE_BEDROCK",
                                          "CLAUDE_CODE_USE_VERTEX",
                                          "CLAUDECODE",
                                          "CLAUDE_CODE_ENTRYPOINT",
                                          "CLAUDE_CODE_SSE_PORT",
                                          "NO_PROXY",
                                          "no_proxy",
                                          "ALL_PROXY",
                                          "all_proxy"};

// Runs `program` with exactly `environment`, standard input from /dev/null and both outputs
// collected, in its own process group; killed when it runs past `limit`.
ClaudeRun runProgram(const fs::path& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment, const fs::path& folder,
                     const fs::path& scratch, std::chrono::milliseconds limit) {
  static std::atomic<unsigned> counter{0};
  std::string tag = std::to_string(counter++);
  fs::path outPath = scratch / ("run-" + tag + ".out");
  fs::path errPath = scratch / ("run-" + tag + ".err");

  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> argvPointers;
  for (std::string& word : argv) argvPointers.push_back(word.data());
  argvPointers.push_back(nullptr);
  std::vector<std::string> envTexts;
  for (const auto& [name, value] : environment) envTexts.push_back(name + "=" + value);
  std::vector<char*> envPointers;
  for (std::string& text : envTexts) envPointers.push_back(text.data());
  envPointers.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::chdir(folder.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(argvPointers[0], argvPointers.data(), envPointers.data());
    ::_exit(127);
  }
  ClaudeRun run;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.output = readFile(outPath);
  run.errors = readFile(errPath);
  return run;
}

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    std::size_t eq = text.find('=');
    environment[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
  }
  return environment;
}

std::map<std::string, std::string> applied(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> environment = currentEnvironment();
  for (const auto& [name, value] : changes) {
    if (value) {
      environment[name] = *value;
    } else {
      environment.erase(name);
    }
  }
  return environment;
}

struct CliProbe {
  std::optional<fs::path> path;
  std::string why;
};

// The candidates: CORVANE_CLAUDE_CLI when set, else the package's launcher (the platform binary
// copied over it by its install script) and the platform packages' binaries themselves.
std::vector<fs::path> cliCandidates() {
  if (const char* chosen = std::getenv("CORVANE_CLAUDE_CLI"); chosen && *chosen) {
    return {chosen};
  }
  fs::path packages = CORVANE_CLAUDE_PACKAGES;
  return {packages / "@anthropic-ai/claude-code/bin/claude.exe",
          packages / "@anthropic-ai/claude-code-linux-x64/claude",
          packages / "@anthropic-ai/claude-code-linux-arm64/claude",
          packages / "@anthropic-ai/claude-code-linux-x64-musl/claude",
          packages / "@anthropic-ai/claude-code-linux-arm64-musl/claude"};
}

const CliProbe& probe() {
  static CliProbe found = [] {
    CliProbe result;
    result.why =
        "the Claude Code CLI cannot be used (scripts/test installs it with `npm ci` in "
        "tests/claude): ";
    TempDir scratch;
    std::map<std::string, std::optional<std::string>> changes{
        {"HOME", scratch.path().string()},
        {"CLAUDE_CONFIG_DIR", (scratch / "config").string()},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    for (const fs::path& candidate : cliCandidates()) {
      std::error_code error;
      if (!fs::is_regular_file(candidate, error)) {
        result.why += candidate.string() + " is missing; ";
        continue;
      }
      ClaudeRun run = runProgram(candidate, {"--version"}, applied(changes), scratch.path(),
                                 scratch.path(), std::chrono::seconds(60));
      if (run.exitStatus == 0 && run.output.find("Claude Code") != std::string::npos) {
        result.path = candidate;
        return result;
      }
      result.why += candidate.string() + " --version failed: " + run.output + run.errors + "; ";
    }
    return result;
  }();
  return found;
}

}  // namespace

std::optional<fs::path> claudeCli() {
  return probe().path;
}
std::string claudeCliMissing() {
  return probe().why;
}

std::string ClaudeRun::sessionId() const {
  // The result is the last JSON line of the output.
  std::istringstream lines(output);
  std::string id;
  for (std::string line; std::getline(lines, line);) {
    json result = json::parse(line, nullptr, false);
    if (result.is_object() && result.value("session_id", json()).is_string()) {
      id = result["session_id"].get<std::string>();
    }
  }
  return id;
}

std::string claudeProjectSlug(std::string_view folder) {
  std::string slug(folder);
  for (char& c : slug) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) c = '-';
  }
  return slug;
}

ClaudeSandbox::ClaudeSandbox(const FakeMessagesApi& api)
    : dir_(std::make_unique<TempDir>()),
      home_(dir_->path() / "home"),
      config_(home_ / ".claude"),
      bin_(dir_->path() / "bin"),
      apiUrl_(api.url()) {
  fs::create_directories(config_);
  fs::create_directories(bin_);
  fs::create_directories(dir_->path() / "runs");
  if (std::optional<fs::path> cli = claudeCli()) fs::create_symlink(*cli, bin_ / "claude");
}

fs::path ClaudeSandbox::folder(std::string_view name) const {
  fs::path path = dir_->path() / "work" / name;
  fs::create_directories(path);
  // The CLI records the folder as the operating system gives it (no symbolic links).
  return fs::canonical(path);
}

void ClaudeSandbox::allowTools(const std::vector<std::string>& rules) const {
  json settings = {{"permissions", {{"allow", rules}}}};
  writeFile(config_ / "settings.json", settings.dump());
}

std::map<std::string, std::optional<std::string>> ClaudeSandbox::environment() const {
  std::map<std::string, std::optional<std::string>> changes{
      {"HOME", home_.string()},
      {"USERPROFILE", home_.string()},
      {"CLAUDE_CONFIG_DIR", config_.string()},
      {"ANTHROPIC_BASE_URL", apiUrl_},
      {"ANTHROPIC_API_KEY", "sk-ant-test-dummy-key"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"DISABLE_TELEMETRY", "1"},
      {"DISABLE_ERROR_REPORTING", "1"},
      {"HTTPS_PROXY", apiUrl_},
      {"HTTP_PROXY", apiUrl_},
      {"https_proxy", apiUrl_},
      {"http_proxy", apiUrl_}};
  for (const char* name : unsetVariables) changes[name] = std::nullopt;
  const char* path = std::getenv("PATH");
  changes["PATH"] = bin_.string() + ":" + (path ? path : "/usr/bin:/bin");
  return changes;
}

ClaudeRun ClaudeSandbox::run(const std::vector<std::string>& arguments, const fs::path& folder,
                             std::chrono::milliseconds limit) const {
  std::optional<fs::path> cli = claudeCli();
  if (!cli) throw std::runtime_error(claudeCliMissing());
  return runProgram(*cli, arguments, applied(environment()), folder, dir_->path() / "runs", limit);
}

fs::path ClaudeSandbox::transcript(const fs::path& folder, const std::string& sessionId) const {
  return config_ / "projects" / claudeProjectSlug(folder.string()) / (sessionId + ".jsonl");
}

std::vector<json> readJsonLines(const fs::path& path) {
  std::vector<json> lines;
  std::ifstream file(path, std::ios::binary);
  for (std::string line; std::getline(file, line);) {
    json value = json::parse(line, nullptr, false);
    if (!value.is_discarded()) lines.push_back(std::move(value));
  }
  return lines;
}

}  // namespace corvane::test
