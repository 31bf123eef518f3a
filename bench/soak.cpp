// A long mixed load on one server: 50 agents saying hello every second, 20 event-stream
// subscribers (one of which stops reading after its first bytes), a controller posting its state
// every 2 s, the page reading GET /api/state every 500 ms, and an Antigravity transcript of the
// open chat growing every second. Prints request and error counts, hello and state latencies,
// and the server's peak resident memory and thread count at 60 s and at the end.
//   corvane_bench_soak [--seconds N]   (default 300)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "load.h"

using namespace corvane::test;
using namespace corvane::bench;

namespace {

constexpr int agentCount = 50;
constexpr int subscriberCount = 20;
constexpr auto helloPeriod = 1000ms;
constexpr auto statePostPeriod = 2000ms;
constexpr auto stateGetPeriod = 500ms;
constexpr auto transcriptPeriod = 1000ms;
// The state posts name this chat and the transcript's directory bears the same id, so the file
// that grows belongs to the chat the state points at.
constexpr std::string_view chatId = "soak-chat-0001";

// Runs `work` every `period` (from a fixed schedule, so slow answers do not stretch it) until
// `stop`; `offset` spreads the first runs of several loops.
void every(std::chrono::milliseconds period, std::chrono::milliseconds offset,
           const std::atomic<bool>& stop, const std::function<void(int)>& work) {
  // Each start is counted from the planned time, not from the end of the work. With a 1 s period
  // and a first call that takes 2.5 s, the rounds due at 1 s and 2 s run back to back and the one
  // due at 3 s is on time again.
  auto next = Clock::now() + offset;
  for (int round = 0; !stop; ++round) {
    std::this_thread::sleep_until(next);
    // The flag may have been set during the sleep, and no round should start after that. The sleep
    // itself is not cut short, so a join can wait up to one period.
    if (stop) break;
    work(round);
    next += period;
  }
}

// A value of /proc/PID/status ("VmHWM", "Threads"), or -1.
long procStatus(pid_t pid, std::string_view key) {
  // When the process is gone the file does not open, the loop reads nothing and the answer is -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow directly, so that a key does not match a longer name it is the start
    // of.
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      // atol skips the blanks before the number and stops at the unit, so memory values come back
      // in kB.
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return -1;
}

// Rounds 0, 3, 6 and so on give a user message, the others an answer with two tool calls. The
// result is one line of JSON; the caller adds the line feed.
std::string transcriptStep(int round) {
  if (round % 3 == 0) {
    return R"({"type":"USER_INPUT","content":"<USER_REQUEST>step )" + std::to_string(round) +
           R"(: please continue</USER_REQUEST>"})";
  }
  return R"({"type":"PLANNER_RESPONSE","content":"Working on step )" + std::to_string(round) +
         R"(, reading the sources and running the tests.","tool_calls":[{"name":"run_command",)"
         R"("args":{"CommandLine":"make test","Cwd":"/work"}},{"name":"view_file","args":)"
         R"({"AbsolutePath":"/work/src/main.cpp"}}]})";
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      // Text that is not a number counts as 0 and so becomes 10 s, the shortest run.
      seconds = std::max(10, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]);
      return 2;
    }
  }

  StartedServer server = startServer();
  pid_t pid = server.process->pid();
  std::filesystem::path logs = server.home() / ".gemini" / "antigravity" / "brain" /
                               std::string(chatId) / ".system_generated" / "logs";
  // The directories come first, because opening the stream creates only the file.
  std::filesystem::create_directories(logs);
  std::ofstream transcript(logs / "transcript.jsonl", std::ios::binary | std::ios::app);

  std::string document =
      R"({"state":{"convo":{"chat":")" + std::string(chatId) + R"("},"rev":0,"chats":{}}})";
  // This early return has to stay ahead of the first thread: leaving main with unjoined threads
  // would terminate the program.
  if (post(server, "/api/state", document).status != 204) {
    std::fprintf(stderr, "the first state post failed\n");
    return 1;
  }

  Tally hellos, statePosts, stateGets;
  // The threads hold references to the tallies, this flag and the event count, so they are joined
  // before the results are read.
  std::atomic<bool> stop = false;
  std::atomic<std::uint64_t> events = 0;
  std::vector<std::thread> threads;

  // Subscribers: all but the last are read by one poller; the last reads once, then never.
  std::vector<int> readers;
  // A stream that did not open leaves a negative entry, which the poller and the closing loop
  // skip.
  for (int i = 0; i + 1 < subscriberCount; ++i)
    readers.push_back(openEventStream(server.port, server.token));
  int stuck = openEventStream(server.port, server.token, 4096);
  threads.emplace_back([&] {
    std::vector<char> buffer(1 << 16);
    char one[64];
    if (stuck >= 0) (void)::recv(stuck, one, sizeof one, 0);
    while (!stop) {
      // Built anew each turn, so that streams closed in the turn before are no longer polled.
      std::vector<pollfd> watched;
      for (int fd : readers) {
        if (fd >= 0) watched.push_back({fd, POLLIN, 0});
      }
      // The 200 ms limit lets the loop notice the stop flag when no events arrive.
      if (::poll(watched.data(), watched.size(), 200) <= 0) continue;
      for (const pollfd& p : watched) {
        // Hang-ups and errors also go on to recv, whose result of 0 or less leads to the close
        // below.
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p.fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          // The entry must not keep the old number: the system may give it to a new connection,
          // which the closing loop in main would then close.
          std::replace(readers.begin(), readers.end(), p.fd, -1);
          ::close(p.fd);
          continue;
        }
        std::string_view got(buffer.data(), static_cast<std::size_t>(n));
        // One read can bring several events, so every marker in it is counted.
        for (std::size_t at = got.find("data: "); at != std::string_view::npos;
             at = got.find("data: ", at + 1)) {
          ++events;
        }
      }
    }
  });

  for (int agent = 0; agent < agentCount; ++agent) {
    // The agent number is copied, since the loop changes it while the thread runs.
    threads.emplace_back([&, agent] {
      std::string id = "soak-agent-" + std::to_string(agent);
      // The first hellos are 20 ms apart: agent 0 starts at 0 ms, agent 1 at 20 ms and agent 49 at
      // 980 ms, which spreads the 50 hellos over each second.
      every(helloPeriod, std::chrono::milliseconds(agent * 1000 / agentCount), stop,
            [&](int round) {
              // Every fifth hello reports new activity, so some hellos change the snapshot.
              std::string body =
                  R"({"id":")" + id + R"(","label":"Agent )" + std::to_string(agent) +
                  R"(","model":"model-a","cwd":"/work/project","client":"claude-code",)"
                  R"("active":)" +
                  std::to_string(round / 5) + "}";
              timed(hellos, server, "POST", "/api/hello", body, 200);
            });
    });
  }
  threads.emplace_back([&] {
    every(statePostPeriod, 100ms, stop, [&](int round) {
      // The first post in main used revision 0, so these start at 1 and each one differs from the
      // last.
      std::string body = R"({"state":{"convo":{"chat":")" + std::string(chatId) + R"("},"rev":)" +
                         std::to_string(round + 1) + R"(,"chats":{}}})";
      timed(statePosts, server, "POST", "/api/state", body, 204);
    });
  });
  threads.emplace_back([&] {
    every(stateGetPeriod, 250ms, stop,
          [&](int) { timed(stateGets, server, "GET", "/api/state", "", 200); });
  });
  threads.emplace_back([&] {
    every(transcriptPeriod, 500ms, stop, [&](int round) {
      // Without the flush the lines would wait in the stream's buffer and the file would grow in
      // rare, large steps.
      transcript << transcriptStep(round) << '\n' << std::flush;
    });
  });

  long threadsAtMinute = -1, hwmAtMinute = -1;
  auto started = Clock::now();
  for (int second = 1; second <= seconds; ++second) {
    std::this_thread::sleep_until(started + std::chrono::seconds(second));
    // A run shorter than a minute takes its early sample in its last second, the same time that
    // `early` names in the report.
    if (second == 60 || (second == seconds && seconds < 60)) {
      threadsAtMinute = procStatus(pid, "Threads");
      hwmAtMinute = procStatus(pid, "VmHWM");
    }
    if (second % 30 == 0) {
      std::printf("%4d s: server threads %ld, VmRSS %ld kB, VmHWM %ld kB, events %llu\n", second,
                  procStatus(pid, "Threads"), procStatus(pid, "VmRSS"), procStatus(pid, "VmHWM"),
                  static_cast<unsigned long long>(events.load()));
      std::fflush(stdout);
    }
  }
  // The last samples are taken before the stop flag is set, so they show the server still under
  // load.
  long threadsAtEnd = procStatus(pid, "Threads");
  long hwmAtEnd = procStatus(pid, "VmHWM");
  bool running = server.process->running();
  stop = true;
  // The poller changes the list of readers, so it has to end before the list is walked here.
  for (std::thread& thread : threads) thread.join();
  for (int fd : readers) {
    if (fd >= 0) ::close(fd);
  }
  // The subscriber that stopped reading: drained now, it ends when the server has dropped it.
  bool stuckDropped = false;
  if (stuck >= 0) {
    std::vector<char> buffer(1 << 16);
    pollfd p{stuck, POLLIN, 0};
    // Bytes already queued come out before the end of the connection shows. A recv of 0 or less
    // means it was dropped; a full second without anything to read means it is still open.
    while (::poll(&p, 1, 1000) > 0) {
      if (::recv(stuck, buffer.data(), buffer.size(), 0) <= 0) {
        stuckDropped = true;
        break;
      }
    }
    ::close(stuck);
  }

  std::printf(
      "\nsoak of %d s: %d agents, %d subscribers (1 not reading), state post every 2 s, "
      "GET /api/state every 500 ms, transcript growing every second\n",
      seconds, agentCount, subscriberCount);
  hellos.print("POST /api/hello");
  statePosts.print("POST /api/state");
  stateGets.print("GET /api/state");
  std::printf("events received by the %d reading subscribers: %llu\n", subscriberCount - 1,
              static_cast<unsigned long long>(events.load()));
  std::printf("the subscriber that stopped reading was dropped by the server: %s\n",
              stuckDropped ? "yes" : "no");
  int early = std::min(seconds, 60);
  std::printf("server threads: %ld at %d s, %ld at the end\n", threadsAtMinute, early,
              threadsAtEnd);
  std::printf("server peak resident memory (VmHWM): %ld kB at %d s, %ld kB at the end\n",
              hwmAtMinute, early, hwmAtEnd);
  std::size_t errors = hellos.errors() + statePosts.errors() + stateGets.errors();
  std::printf("errors: %zu, server running at the end: %s\n", errors, running ? "yes" : "no");
  // Only failed requests or a dead server fail the run; the fate of the stalled subscriber is just
  // reported.
  return errors == 0 && running ? 0 : 1;
}
