// The Linux install around the real Claude Code CLI, for tests and benchmarks that drive the CLI
// through Corvane's hooks: Install is an install folder R (the server and corvane_hook in
// R/app/bin, the controller run from the source tree with --root R, `hooks install` into the
// sandbox's configuration); ClaudeTerminal is an interactive CLI under a pseudo-terminal, its
// screen read in the background. The including target defines CORVANE_HOOK_BINARY,
// CORVANE_SERVER_FOR_INSTALL and CORVANE_CONTROLLER_SCRIPT, and links libutil (forkpty).
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "claude_cli.h"
#include "fake_messages_api.h"
#include "harness.h"

extern char** environ;

namespace corvane::test {

// An install folder R for the sandbox's CLI: the programs in R/app/bin, the controller run from
// the source tree with --root R, the hooks installed into the sandbox's configuration.
class Install {
 public:
  explicit Install(const ClaudeSandbox& claude) : claude_(claude) {
    // The connector notes each run in a log, through the CLI's own settings.
    std::filesystem::path settingsFile = claude.configDir() / "settings.json";
    nlohmann::json settings = std::filesystem::exists(settingsFile)
                                  ? nlohmann::json::parse(readFile(settingsFile))
                                  : nlohmann::json::object();
    settings["env"]["CORVANE_HOOK_LOG"] = log().string();
    writeFile(settingsFile, settings.dump());
    std::filesystem::create_directories(bin());
    std::filesystem::copy_file(CORVANE_SERVER_FOR_INSTALL, bin() / "corvane_server");
    std::filesystem::copy_file(CORVANE_HOOK_BINARY, bin() / "corvane_hook");
    // The controller as installed, for the /corvane command.
    std::filesystem::copy(std::filesystem::path(CORVANE_CONTROLLER_SCRIPT).parent_path(),
                          root() / "cli", std::filesystem::copy_options::recursive);
    std::string result = controller({"hooks", "install"});
    EXPECT_NE(result.find("installed the Claude Code hooks"), std::string::npos) << result;
  }

  std::filesystem::path root() const { return dir_.path(); }
  std::filesystem::path log() const { return dir_.path() / "hook.log"; }
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream text(std::filesystem::exists(log()) ? readFile(log()) : "");
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path bin() const { return dir_.path() / "app" / "bin"; }

  // Runs a controller command to its end and gives what it printed.
  std::string controller(const std::vector<std::string>& arguments) const {
    ServerProcess process({.environment = claude_.environment(), .program = script(arguments)});
    process.waitForExit(30s);
    std::string text;
    for (const std::string& line : process.lines()) text += line + "\n";
    return text;
  }

  // `corvane.mjs serve` in the background, until the server it started listens.
  void serve() {
    serving_ = std::make_unique<ServerProcess>(ServerOptions{
        .environment = claude_.environment(),
        .program = script({"serve", "--no-shell", "--port", std::to_string(unusedPort())})});
    ASSERT_TRUE(serving_->waitForLine("page: ", 20s)) << "the controller did not start";
    nlohmann::json live = nlohmann::json::parse(readFile(root() / "server" / "live.json"));
    port_ = live["port"];
    token_ = live["token"];
  }

  ~Install() {
    if (!serving_) return;
    // `stop` waits until the controller has ended, which takes this process reaping it.
    ServerProcess stop({.environment = claude_.environment(), .program = script({"stop"})});
    serving_->waitForExit(20s);
    stop.waitForExit(20s);
  }

  const std::string& token() const { return token_; }

  // The running idle waiters (`corvane_hook --wait`) of this install.
  int waiterProcesses() const {
    std::string hook = (bin() / "corvane_hook").string() + std::string("\0--wait\0", 8);
    int count = 0;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      try {
        if (readFile(entry.path() / "cmdline") == hook) ++count;
      } catch (...) {
        // The process has gone meanwhile.
      }
    }
    return count;
  }

  Response call(std::string_view path, const nlohmann::json& body) const {
    return request(port_, "POST", path, {.token = token_, .body = body.dump()});
  }
  nlohmann::json snapshot() const {
    Response answer = request(port_, "GET", "/api/state", {.token = token_});
    nlohmann::json parsed = nlohmann::json::parse(answer.body, nullptr, false);
    return parsed.is_object() ? parsed["state"] : nlohmann::json();
  }
  // The live session, or null.
  nlohmann::json session() const {
    nlohmann::json state = snapshot();
    if (!state.is_object() || !state["sessions"].is_array() || state["sessions"].empty()) return {};
    return state["sessions"][0];
  }

 private:
  std::filesystem::path script(const std::vector<std::string>& arguments) const {
    std::string line = "exec node '" + std::string(CORVANE_CONTROLLER_SCRIPT) + "'";
    for (const std::string& word : arguments) line += " '" + word + "'";
    line += " --root '" + root().string() + "'";
    if (arguments[0] == "hooks") line += " --config '" + claude_.configDir().string() + "'";
    std::filesystem::path file = dir_.path() / ("run-" + std::to_string(scripts_++));
    writeScript(file, "#!/bin/sh\n" + line + "\n");
    return file;
  }

  const ClaudeSandbox& claude_;
  TempDir dir_;
  mutable int scripts_ = 0;
  std::unique_ptr<ServerProcess> serving_;
  std::uint16_t port_ = 0;
  std::string token_;
};

// The conversation's requests (those offering tools) whose last message holds the text.
inline int conversationRequestsEndingWith(const FakeMessagesApi& api, std::string_view text) {
  int count = 0;
  for (const nlohmann::json& body : api.messageBodies()) {
    if (!body.contains("tools") || body["tools"].empty() || body["messages"].empty()) continue;
    if (body["messages"].back().dump().find(text) != std::string::npos) ++count;
  }
  return count;
}

// The interactive CLI in a folder under a pseudo-terminal, with the sandbox's environment and the
// first-start questions (onboarding, the API key, the folder's trust) answered beforehand. The
// child is ended and reaped when the terminal goes. `started()` is false when no pseudo-terminal
// could be had (why: `problem()`).
class ClaudeTerminal {
 public:
  ClaudeTerminal(const ClaudeSandbox& claude, const std::filesystem::path& folder,
                 std::vector<std::string> arguments) {
    std::string key = "sk-ant-test-dummy-key";
    nlohmann::json config = {
        {"hasCompletedOnboarding", true},
        {"theme", "dark"},
        {"customApiKeyResponses",
         {{"approved", {key.substr(key.size() - 20)}}, {"rejected", nlohmann::json::array()}}},
        {"projects",
         {{folder.string(),
           {{"hasTrustDialogAccepted", true}, {"hasCompletedProjectOnboarding", true}}}}}};
    writeFile(claude.configDir() / ".claude.json", config.dump());
    // The CLI's environment: the sandbox's changes over this process's own.
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      std::size_t eq = text.find('=');
      environment[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
    }
    for (const auto& [name, value] : claude.environment()) {
      if (value)
        environment[name] = *value;
      else
        environment.erase(name);
    }
    environment["TERM"] = "xterm-256color";
    std::vector<std::string> envTexts;
    for (const auto& [name, value] : environment) envTexts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : envTexts) envp.push_back(text.data());
    envp.push_back(nullptr);
    arguments.insert(arguments.begin(), claudeCli()->string());
    std::vector<char*> argv;
    for (std::string& word : arguments) argv.push_back(word.data());
    argv.push_back(nullptr);

    winsize size{40, 120, 0, 0};
    pid_ = forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ < 0) {
      problem_ = std::string("no pseudo-terminal can be had here: ") + std::strerror(errno);
      return;
    }
    if (pid_ == 0) {
      if (chdir(folder.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    reader_ = std::thread([this] {
      char buffer[4096];
      while (!stop_) {
        pollfd p{terminal_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(terminal_, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard hold(mutex_);
        screen_.append(buffer, static_cast<std::size_t>(n));
      }
    });
  }
  ~ClaudeTerminal() { end(); }
  ClaudeTerminal(const ClaudeTerminal&) = delete;
  ClaudeTerminal& operator=(const ClaudeTerminal&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& problem() const { return problem_; }
  pid_t pid() const { return pid_; }

  // Keys typed into the terminal, as they are ("\r" is Enter).
  void type(std::string_view keys) const {
    if (terminal_ >= 0) (void)!write(terminal_, keys.data(), keys.size());
  }
  // Everything the CLI printed so far, and its last `bytes`.
  std::string screen() const {
    std::lock_guard hold(mutex_);
    return screen_;
  }
  std::string screenEnd(std::size_t bytes = 3000) const {
    std::string all = screen();
    return all.substr(all.size() > bytes ? all.size() - bytes : 0);
  }
  // Whether the screen shows the text: escape sequences and spacing aside (the CLI moves the
  // cursor between words as often as it prints spaces).
  bool shows(std::string_view text) const {
    auto squeezed = [](std::string_view bytes) {
      std::string kept;
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
          i += 2;
          while (i < bytes.size() && !(bytes[i] >= '@' && bytes[i] <= '~')) ++i;
        } else if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == ']') {
          while (i < bytes.size() && bytes[i] != '\a') ++i;
        } else if (!std::isspace(static_cast<unsigned char>(bytes[i]))) {
          kept += bytes[i];
        }
      }
      return kept;
    };
    return squeezed(screen()).find(squeezed(text)) != std::string::npos;
  }
  // Ends the CLI (SIGTERM) and reaps it.
  void end() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (terminal_ >= 0) close(terminal_);
    terminal_ = -1;
  }

 private:
  pid_t pid_ = 0;
  int terminal_ = -1;
  std::string problem_;
  mutable std::mutex mutex_;
  std::string screen_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace corvane::test
