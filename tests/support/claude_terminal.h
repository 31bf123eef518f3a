// The interactive Claude Code CLI under a pseudo-terminal, for tests that need a session as a
// person at a terminal has it (POSIX only).
//
// A ClaudeTerminal starts the sandbox's CLI (claude_cli.h) in a folder with the given arguments,
// the first-start questions (onboarding, the API key, trusting the folder) answered in the
// sandbox's configuration beforehand; it reads the screen in the background, types into the
// terminal, and ends the CLI (SIGTERM, then SIGKILL) when it is destroyed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "claude_cli.h"

namespace corvane::test {

class ClaudeTerminal {
 public:
  // Nothing runs when the terminal cannot be had (started() is false).
  ClaudeTerminal(const ClaudeSandbox& claude, const std::filesystem::path& folder,
                 const std::vector<std::string>& arguments);
  ~ClaudeTerminal();
  ClaudeTerminal(const ClaudeTerminal&) = delete;
  ClaudeTerminal& operator=(const ClaudeTerminal&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The end of what the terminal showed, at most `bytes` of it.
  std::string screen(std::size_t bytes = 3000) const;
  // Whether everything the terminal showed holds the text, its escape sequences and spaces left
  // out (the CLI moves the cursor between words instead of writing spaces).
  bool shows(std::string_view text) const;
  // Writes the text to the terminal as if typed.
  void type(std::string_view text) const;
  // Ends the CLI and waits for it.
  void end();

 private:
  pid_t pid_ = -1;
  int terminal_ = -1;
  mutable std::mutex mutex_;
  std::string screen_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace corvane::test
