// Times what a person waits for: from the moment the real Claude Code CLI runs its
// PermissionRequest hooks to the ask being visible on the event stream the page reads. Each run
// is a print-mode session (offline, against the fake Messages API) whose Bash call no setting
// allows; its PermissionRequest hook notes the time, then runs corvane_hook (so the figure also
// counts the start of that note, a little more than the connector alone). Prints the median and the
// worst of the runs beside the target of half a second.
//
// Usage: corvane_bench_ask [runs]   (10 by default; needs `npm ci` in tests/claude)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "claude_cli.h"
#include "fake_messages_api.h"
#include "harness.h"

namespace {

using namespace corvane::test;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr double targetMs = 500;

std::uint64_t nowNanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Milliseconds from the hooks' start to the ask on the stream; negative when it never showed.
double oneRun(const StartedServer& server) {
  FakeMessagesApi api;
  ClaudeSandbox claude(api);
  fs::path folder = claude.folder("project");
  fs::path stamp = claude.home() / "stamp";
  json hooks = json::array({{{"type", "command"},
                             {"command", "date +%s%N > '" + stamp.string() + "'; exec '" +
                                             std::string(CORVANE_HOOK_BINARY) + "'"},
                             {"timeout", 600}}});
  json settings = {{"env", {{"CORVANE_LIVE_FILE", (server.serverDir() / "live.json").string()}}},
                   {"hooks", {{"PermissionRequest", {{{"matcher", "*"}, {"hooks", hooks}}}}}}};
  writeFile(claude.configDir() / "settings.json", settings.dump());
  api.enqueue(FakeReply::toolCall("Bash", {{"command", "touch " + (folder / "f").string()}}));
  api.enqueue(FakeReply::text("Done."));

  EventStream stream(server.port, "/api/events?changes=1&t=" + server.token);
  std::future<ClaudeRun> run = std::async(std::launch::async, [&] {
    return claude.run({"-p", "--", "make the file"}, folder, std::chrono::seconds(60));
  });
  std::uint64_t seen = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    if (stream.received().find("\"ask\":{") != std::string::npos) {
      seen = nowNanos();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // Denied, so the run ends at once.
  json state = json::parse(get(server, "/api/state").body)["state"];
  for (const json& session : state["sessions"]) {
    if (!session.contains("ask")) continue;
    post(server, "/api/answer",
         json{{"id", session["id"]}, {"ask", session["ask"]["id"]}, {"decision", "deny"}}.dump());
  }
  run.wait();
  if (seen == 0 || !fs::exists(stamp)) return -1;
  std::uint64_t started = std::strtoull(readFile(stamp).c_str(), nullptr, 10);
  return (static_cast<double>(seen) - static_cast<double>(started)) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (!claudeCli()) {
    std::fprintf(stderr, "the Claude Code CLI cannot run here: %s\n", claudeCliMissing().c_str());
    return 1;
  }
  StartedServer server = startServer();
  post(server, "/api/state", R"({"state":{}})");
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    double ms = oneRun(server);
    if (ms < 0) {
      std::fprintf(stderr, "run %d: the ask never showed\n", i + 1);
      return 1;
    }
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  double median = times.size() % 2 ? times[times.size() / 2]
                                   : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::printf(
      "PermissionRequest to the ask on the event stream, %d runs: median %.1f ms, worst "
      "%.1f ms (target %.0f ms: median %.2f of it, worst %.2f)\n",
      runs, median, times.back(), targetMs, median / targetMs, times.back() / targetMs);
  return 0;
}
