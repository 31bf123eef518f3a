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
  // POST /api/answer to the live session's `ask`: the decision `answer` with their ids added.
  Response answer(const nlohmann::json& ask, nlohmann::json answer) const {
    answer["id"] = session()["id"];
    answer["ask"] = ask["id"];
    return call("/api/answer", answer);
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

}  // namespace corvane::test
