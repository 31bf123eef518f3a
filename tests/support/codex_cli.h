// The real Codex CLI in tests, run offline against a FakeResponsesApi.
//
// scripts/test installs the CLI with `npm ci` in tests/codex (the version is pinned by the
// committed package-lock.json; the platform binary comes in its optional package). A test that
// needs it starts with CORVANE_REQUIRE_CODEX_CLI(), which skips the test with a clear message when
// the CLI is not installed or does not run, and fails it instead when CI is "true".
//
// A CodexSandbox is a throwaway home for the CLI: HOME (and USERPROFILE) and CODEX_HOME point into
// a temporary folder whose config.toml names a model provider "corvane-fake" with the fake's
// base_url, wire_api "responses" and a dummy key taken from an environment variable of its own;
// the plugin catalogue, apps, analytics and the update check are off, chatgpt_base_url points at
// the fake, and HTTPS_PROXY / HTTP_PROXY / ALL_PROXY point at the fake as well, so whatever the
// CLI still tries to reach ends up recorded by the fake (strayRequests()) instead of leaving the
// machine. PATH starts with a folder holding `codex`, so a program that runs `codex` by name runs
// this CLI.
//
//   FakeResponsesApi api;
//   CodexSandbox codex(api);
//   api.enqueue(FakeResponse::shellCall("echo hi"));
//   api.enqueue(FakeResponse::message("Done."));
//   CodexRun run = codex.run({"exec", "--json", "--skip-git-repo-check", "say hi"}, folder);
//   // run.threadId(), codex.rollout(run.threadId()), api.responseBodies() ...
//
// `codex exec` runs shell calls itself (approval policy "never", a read-only sandbox by default)
// and sends only POST <base_url>/responses (streaming) once these features are off.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_responses_api.h"
#include "harness.h"

namespace corvane::test {

// The installed CLI's executable, when it is there and answers --version.
std::optional<std::filesystem::path> codexCli();
// Why the CLI is not available, for the skip (or failure) message.
std::string codexCliMissing();

#define CORVANE_REQUIRE_CODEX_CLI()                                  \
  do {                                                               \
    if (!::corvane::test::codexCli()) {                              \
      if (::corvane::test::ciIsSet()) {                              \
        FAIL() << "CI=true: " << ::corvane::test::codexCliMissing(); \
      }                                                              \
      GTEST_SKIP() << ::corvane::test::codexCliMissing();            \
    }                                                                \
  } while (0)

struct CodexRun {
  std::optional<int> exitStatus;    // nothing when it was killed at the time bound
  std::vector<std::string> output;  // standard output lines (JSONL events with --json)
  // "thread_id" of the thread.started event of `exec --json`, or empty.
  std::string threadId() const;
  // The parsed JSON lines of the output.
  std::vector<nlohmann::json> events() const;
};

class CodexSandbox {
 public:
  explicit CodexSandbox(const FakeResponsesApi& api);

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& codexHome() const { return codexHome_; }
  // A new folder inside the sandbox (for the CLI's working folder), without symbolic links.
  std::filesystem::path folder(std::string_view name) const;

  // More TOML appended to config.toml (tables such as [hooks] or [projects."…"]).
  void addConfig(std::string_view toml) const;

  // Hooks in <CODEX_HOME>/hooks.json: for each event one command hook running `command`
  // (replacing the file). Codex runs hooks it has not seen only once they are trusted, or with
  // --dangerously-bypass-hook-trust.
  void setHooks(const std::vector<std::string>& events, const std::string& command) const;
  // One more variable in environment(), for the CLI and the hooks it runs.
  void setVariable(const std::string& name, const std::string& value) { variables_[name] = value; }

  std::map<std::string, std::optional<std::string>> environment() const;
  // The CLI started in `folder` with its standard input closed; it runs until it ends or the
  // returned process is dropped.
  std::unique_ptr<ServerProcess> start(const std::vector<std::string>& arguments,
                                       const std::filesystem::path& folder) const;
  CodexRun run(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
               std::chrono::milliseconds limit = std::chrono::seconds(120)) const;

  // <CODEX_HOME>/sessions/YYYY/MM/DD/rollout-<time>-<threadId>.jsonl, when there is one.
  std::optional<std::filesystem::path> rollout(std::string_view threadId) const;

 private:
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path home_;
  std::filesystem::path codexHome_;
  std::filesystem::path bin_;
  std::string apiUrl_;
  std::map<std::string, std::string> variables_;
};

}  // namespace corvane::test
