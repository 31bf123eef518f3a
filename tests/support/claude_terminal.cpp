#include "claude_terminal.h"

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>

#include "harness.h"

extern char** environ;

namespace corvane::test {

namespace {

// What a first interactive start would ask, answered: onboarding, the API key, the folder.
void answerFirstStart(const ClaudeSandbox& claude, const std::filesystem::path& folder) {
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
}

// This process's environment with the sandbox's changes.
std::vector<std::string> terminalEnvironment(const ClaudeSandbox& claude) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    std::size_t eq = text.find('=');
    environment[text.substr(0, eq)] = eq == std::string::npos ? "" : text.substr(eq + 1);
  }
  for (const auto& [name, value] : claude.environment()) {
    if (value) {
      environment[name] = *value;
    } else {
      environment.erase(name);
    }
  }
  environment["TERM"] = "xterm-256color";
  std::vector<std::string> texts;
  for (const auto& [name, value] : environment) texts.push_back(name + "=" + value);
  return texts;
}

}  // namespace

ClaudeTerminal::ClaudeTerminal(const ClaudeSandbox& claude, const std::filesystem::path& folder,
                               const std::vector<std::string>& arguments) {
  answerFirstStart(claude, folder);
  std::vector<std::string> envTexts = terminalEnvironment(claude);
  std::vector<char*> envp;
  for (std::string& text : envTexts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> words = {claudeCli()->string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  winsize size{40, 120, 0, 0};
  pid_ = forkpty(&terminal_, nullptr, nullptr, &size);
  if (pid_ < 0) return;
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

ClaudeTerminal::~ClaudeTerminal() {
  end();
}

std::string ClaudeTerminal::screen(std::size_t bytes) const {
  std::lock_guard hold(mutex_);
  return screen_.substr(screen_.size() > bytes ? screen_.size() - bytes : 0);
}

void ClaudeTerminal::type(std::string_view text) const {
  if (terminal_ < 0) return;
  while (!text.empty()) {
    ssize_t n = write(terminal_, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ClaudeTerminal::end() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool ended = waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                           std::chrono::seconds(10), std::chrono::milliseconds(50));
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (terminal_ >= 0) close(terminal_);
  terminal_ = -1;
}

namespace {

// The visible characters of terminal output: no escape sequences (CSI, OSC) and no white space.
std::string squeezed(std::string_view bytes) {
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
}

}  // namespace

bool ClaudeTerminal::shows(std::string_view text) const {
  std::string all;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    all = screen_;
  }
  return squeezed(all).find(squeezed(text)) != std::string::npos;
}

}  // namespace corvane::test
