// The real Claude Code CLI in tests, run offline against a FakeMessagesApi.
//
// scripts/test installs the CLI with `npm ci` in tests/claude (the version is pinned by the
// committed package-lock.json; the platform binary comes inside its package). A test that needs
// it starts with CORVANE_REQUIRE_CLAUDE_CLI(), which skips the test with a clear message when the
// CLI is not installed or does not run, and fails it instead when CI is set (CI=true), so that CI
// never passes without the real-CLI tests.
//
// A ClaudeSandbox is a throwaway home for the CLI: HOME (and USERPROFILE) and CLAUDE_CONFIG_DIR
// point into a temporary folder, the API is the fake (ANTHROPIC_BASE_URL, a dummy
// ANTHROPIC_API_KEY, HTTPS_PROXY / HTTP_PROXY), CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1, the
// variables that would send the CLI elsewhere are unset, and PATH starts with a folder holding
// `claude`, so a program that runs `claude` by name (the server's resume) runs this CLI.
// `environment()` gives these settings for ServerOptions / StartOptions; `run()` runs the CLI
// itself with them, in a chosen folder, with a bound on its time.
//
//   FakeMessagesApi api;
//   ClaudeSandbox claude(api);
//   claude.allowTools({"Bash(echo:*)"});
//   api.enqueue(FakeReply::toolCall("Bash", {{"command", "echo hi"}}));
//   api.enqueue(FakeReply::text("Done."));
//   ClaudeRun run = claude.run({"-p", "--output-format", "json", "--", "say hi"}, folder);
//   // run.sessionId(), claude.transcript(folder, id), api.messageBodies() ...
//
// Running as root (as CI does): `--dangerously-skip-permissions` is refused then, so tools are
// allowed through the sandbox's settings.json (allowTools) instead. In -p mode the CLI only
// calls POST /v1/messages (streaming).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_messages_api.h"
#include "harness.h"

namespace corvane::test {

// The installed CLI's executable, when it is there and answers --version.
std::optional<std::filesystem::path> claudeCli();
// Why the CLI is not available, for the skip message.
std::string claudeCliMissing();

#define CORVANE_REQUIRE_CLAUDE_CLI()                                                \
  do {                                                                              \
    if (!::corvane::test::claudeCli()) {                                            \
      if (::corvane::test::ciIsSet()) {                                             \
        GTEST_FAIL() << "CI is set, and the real Claude Code CLI cannot run here: " \
                     << ::corvane::test::claudeCliMissing();                        \
      }                                                                             \
      GTEST_SKIP() << ::corvane::test::claudeCliMissing();                          \
    }                                                                               \
  } while (0)

struct ClaudeRun {
  std::optional<int> exitStatus;  // nothing when it was killed at the time bound
  std::string output;
  std::string errors;
  // "session_id" of the `--output-format json` result, or empty.
  std::string sessionId() const;
};

// A Claude Code project folder name: the folder with every byte outside [A-Za-z0-9] made '-'.
std::string claudeProjectSlug(std::string_view folder);

class ClaudeSandbox {
 public:
  explicit ClaudeSandbox(const FakeMessagesApi& api);

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& configDir() const { return config_; }
  // A new folder inside the sandbox (for the CLI's working folder).
  std::filesystem::path folder(std::string_view name) const;

  // Permission rules written to the configuration's settings.json, e.g. "Bash(echo:*)".
  void allowTools(const std::vector<std::string>& rules) const;

  std::map<std::string, std::optional<std::string>> environment() const;
  ClaudeRun run(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

  // <config>/projects/<slug of folder>/<sessionId>.jsonl
  std::filesystem::path transcript(const std::filesystem::path& folder,
                                   const std::string& sessionId) const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path home_;
  std::filesystem::path config_;
  std::filesystem::path bin_;
  std::string apiUrl_;
};

// The JSON lines of a transcript (lines that are not JSON are left out).
std::vector<nlohmann::json> readJsonLines(const std::filesystem::path& path);

}  // namespace corvane::test
