// Times one run of the Claude Code connector, corvane_hook, per hook event (process start to
// exit, a live server answering its proof, hello and progress), side by side in the same run with
// `node -e 0`: the least a hook written as a Node script costs. Prints the median and the 99th
// percentile of each and the ratio of the medians.
//
// Usage: corvane_bench_hook [runs-per-event [node-runs [reference-hook]]]
// With a reference hook (another build of the connector), its median per event is printed beside,
// the runs of both interleaved.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

// Handed to posix_spawnp as the child's environment, so what main sets with setenv reaches each
// program it times.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace corvane::test;

// Microseconds from spawning the program to reaping it, its standard input fed from a pipe.
double timeRun(const std::vector<std::string>& command, const std::string& input) {
  int pipeEnds[2];
  // Close-on-exec keeps the child from inheriting the write end of its own input, which would stop
  // it from ever seeing end of file. The copy that dup2 makes on standard input does not carry the
  // flag, so it survives the exec.
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  // The clock starts once the pipe and argument list are ready, so their setup is not counted.
  auto start = Clock::now();
  pid_t pid = -1;
  int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[0]);
  if (failed == 0 && !input.empty()) {
    ssize_t written = write(pipeEnds[1], input.data(), input.size());
    (void)written;
  }
  // Closing the last write end gives the child end of file. This must come before waitpid, or a
  // child that reads its input to the end and this process would wait for each other.
  close(pipeEnds[1]);
  // -1 cannot be a real duration, and main looks for exactly this value among the node runs.
  if (failed != 0) return -1;
  waitpid(pid, nullptr, 0);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Figures {
  double median = 0, p99 = 0;
};

// Takes its own copy to sort and needs at least one sample, since size() - 1 would wrap on an
// empty vector.
Figures figures(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // The index is rounded down: of 300 samples the median is number 149 counting from 0 (149.5),
  // and the 99th percentile number 296 (296.01).
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  return {at(0.5), at(0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  int nodeRuns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
  StartedServer server = startServer();
  post(server, "/api/state", R"({"state":{}})");
  setenv("CORVANE_LIVE_FILE", (server.serverDir() / "live.json").c_str(), 1);
  setenv("CLAUDE_CODE_ENTRYPOINT", "cli", 1);
  setenv("CLAUDE_PID", std::to_string(getpid()).c_str(), 1);

  const std::string common =
      R"("session_id":"6f1d2c3b-4a5e-4f60-9b7a-8c9d0e1f2a3b","cwd":"/work/project",)"
      R"("transcript_path":"/work/none.jsonl",)";
  struct Event {
    const char* name;
    std::string payload;
  };
  std::vector<Event> events = {
      {"SessionStart", R"("hook_event_name":"SessionStart","source":"startup")"},
      {"UserPromptSubmit", R"("hook_event_name":"UserPromptSubmit","prompt":"Fix the build")"},
      {"PreToolUse",
       R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"make"},"tool_use_id":"t1")"},
      {"PostToolUse",
       R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"make"},"tool_response":{"stdout":"ok"},"duration_ms":5)"},
      {"Notification",
       R"("hook_event_name":"Notification","message":"Claude needs your permission to use Bash","notification_type":"permission_prompt")"},
      {"Stop",
       R"("hook_event_name":"Stop","last_assistant_message":"Done.","stop_hook_active":false)"},
      {"SessionEnd", R"("hook_event_name":"SessionEnd","reason":"other")"},
  };

  std::string hook = CORVANE_HOOK_BINARY;
  std::vector<double> node;
  for (int i = 0; i < nodeRuns; ++i) node.push_back(timeRun({"node", "-e", "0"}, ""));
  if (std::find(node.begin(), node.end(), -1.0) != node.end()) {
    std::printf("node could not be started; no reference\n");
    node.clear();
  }
  Figures nodeFigures = node.empty() ? Figures{} : figures(node);
  std::string reference = argc > 3 ? argv[3] : "";
  std::printf("%-18s %10s %10s %12s", "event", "median ms", "p99 ms", "node/median");
  if (!reference.empty()) std::printf(" %14s", "reference ms");
  std::printf("\n");
  for (const Event& event : events) {
    std::string payload = "{" + common + event.payload + "}";
    std::vector<double> samples;
    std::vector<double> referenceSamples;
    for (int i = 0; i < runs; ++i) {
      samples.push_back(timeRun({hook}, payload));
      if (!reference.empty()) referenceSamples.push_back(timeRun({reference}, payload));
    }
    Figures f = figures(samples);
    std::printf("%-18s %10.2f %10.2f %11.1fx", event.name, f.median / 1000, f.p99 / 1000,
                node.empty() ? 0.0 : nodeFigures.median / f.median);
    if (!reference.empty()) std::printf(" %14.2f", figures(referenceSamples).median / 1000);
    std::printf("\n");
  }
  if (!node.empty()) {
    std::printf("%-18s %10.2f %10.2f\n", "node -e 0", nodeFigures.median / 1000,
                nodeFigures.p99 / 1000);
  }
  return 0;
}
