// The real Gemini CLI in tests, run offline against a FakeGeminiApi.
//
// scripts/test installs the CLI with `npm ci` in tests/gemini (the version is pinned by the
// committed package-lock.json; it is a Node program, run by the node on PATH). A test that needs
// it starts with CORVANE_REQUIRE_GEMINI_CLI(), which skips the test with a clear message when the
// CLI is not installed or does not run, and fails it instead when CI=true.
//
// A GeminiSandbox is a throwaway home for the CLI: HOME (and USERPROFILE) point into a temporary
// folder whose ~/.gemini/settings.json selects API-key sign-in and turns off telemetry, usage
// statistics, update checks and folder trust prompts; the API is the fake (GOOGLE_GEMINI_BASE_URL,
// a dummy GEMINI_API_KEY); HTTPS_PROXY / HTTP_PROXY are the fake too with NO_PROXY for loopback,
// so a request to anywhere else ends as a refused CONNECT in the fake's record; the system
// settings paths point at files that do not exist; the variables that would send the CLI to
// another account or API are unset; PATH starts with a folder holding `gemini`, so a program that
// runs `gemini` by name runs this CLI. `environment()` gives these settings for ServerOptions /
// StartOptions; `run()` runs the CLI itself with them, in a chosen folder, bounded in time.
//
//   FakeGeminiApi api;
//   GeminiSandbox gemini(api);
//   api.enqueue(GeminiReply::functionCall("run_shell_command", {{"command", "echo hi"}}));
//   api.enqueue(GeminiReply::text("Done."));
//   GeminiRun run = gemini.run({"-p", "say hi", "-o", "stream-json", "--yolo"}, folder);
//   // run.sessionId(), gemini.chatFiles(folder), api.conversationBodies() ...
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "claude_cli.h"  // readJsonLines, for chat files too
#include "fake_gemini_api.h"
#include "harness.h"

namespace corvane::test {

// The installed CLI's script, when it is there and answers --version.
std::optional<std::filesystem::path> geminiCli();
// Why the CLI is not available, for the skip message.
std::string geminiCliMissing();

#define CORVANE_REQUIRE_GEMINI_CLI()                       \
  do {                                                     \
    if (!::corvane::test::geminiCli()) {                   \
      if (::corvane::test::ciIsSet()) {                    \
        FAIL() << ::corvane::test::geminiCliMissing();     \
      }                                                    \
      GTEST_SKIP() << ::corvane::test::geminiCliMissing(); \
    }                                                      \
  } while (0)

struct GeminiRun {
  std::optional<int> exitStatus;    // nothing when it was killed at the time bound
  std::vector<std::string> output;  // standard output, line by line
  // The `-o stream-json` events of the output (lines that are not JSON are left out).
  std::vector<nlohmann::json> events() const;
  // "session_id" of the stream's init event, or empty.
  std::string sessionId() const;
  std::string text() const;  // the output joined, for failure messages
};

class GeminiSandbox {
 public:
  explicit GeminiSandbox(const FakeGeminiApi& api);

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path geminiDir() const { return home_ / ".gemini"; }
  // A new folder inside the sandbox (for the CLI's working folder), as the system names it.
  std::filesystem::path folder(std::string_view name) const;

  // Merges `settings` into ~/.gemini/settings.json (objects member by member, the rest replaced).
  void mergeSettings(const nlohmann::json& settings) const;

  // Sets one command hook per event in settings.json ("hooks": {event: [{"matcher": "",
  // "hooks": [{"type": "command", "command", "name", "timeout"}]}]}), replacing the hooks there.
  void setHooks(const std::map<std::string, std::string>& commands) const;
  // A command hook that appends each payload it gets, as one JSON line, to `log`.
  static std::string recordingHook(const std::filesystem::path& log);

  // One more variable in environment(), for the CLI and the hooks it runs.
  void setVariable(const std::string& name, const std::string& value) { variables_[name] = value; }

  std::map<std::string, std::optional<std::string>> environment() const;
  // `gemini <arguments>` started in `folder` with standard input closed; it runs until it ends or
  // the returned process is dropped.
  std::unique_ptr<ServerProcess> start(const std::vector<std::string>& arguments,
                                       const std::filesystem::path& folder) const;
  // Runs `gemini <arguments>` in `folder` with standard input closed.
  GeminiRun run(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

  // The project id the CLI keeps for `folder` in ~/.gemini/projects.json, or empty.
  std::string projectId(const std::filesystem::path& folder) const;
  // The chat files of `folder`'s project (~/.gemini/tmp/<project id>/chats/session-*.jsonl),
  // sorted by name.
  std::vector<std::filesystem::path> chatFiles(const std::filesystem::path& folder) const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path home_;
  std::filesystem::path bin_;
  std::string apiUrl_;
  std::map<std::string, std::string> variables_;
};

}  // namespace corvane::test
