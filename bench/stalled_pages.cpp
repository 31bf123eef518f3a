// Pages that stop reading: 10 event-stream subscribers that never read, while the controller
// posts a 900 KB state every 250 ms, four agents say hello every 20 ms (each hello changes what
// the page shows) and 5 other pages read every event. Prints the latencies of the hellos and of
// the state posts, and when the server dropped each stalled subscriber (its side of the
// connection leaves the established state), for this build and, with --reference PATH, for
// another server binary in the same run.
//   corvane_bench_stalled [--reference PATH] [--seconds N]   (default 6)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "load.h"

using namespace corvane::bench;
using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

constexpr int stalledCount = 10;
constexpr int readingCount = 5;
constexpr int helloThreads = 4;
constexpr auto helloPeriod = 20ms;
constexpr auto postPeriod = 250ms;
constexpr std::size_t statePad = 900'000;

std::uint16_t localPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Whether the server's end of the connection from `clientPort` is still established, from the
// kernel's table of TCP connections.
bool serverSideEstablished(std::uint16_t serverPort, std::uint16_t clientPort) {
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", serverPort);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", clientPort);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state;
    fields >> slot >> from >> to >> state;
    if (from == local && to == remote) return state == "01";
  }
  return false;
}

// Reads the preamble and the first state event, then leaves the socket alone.
bool readFirstEvent(int fd) {
  std::string received;
  char buffer[4096];
  auto deadline = Clock::now() + 5s;
  while (received.find("data: ") == std::string::npos ||
         received.find("\n\n", received.find("data: ")) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (Clock::now() > deadline || ::poll(&p, 1, 100) < 0) return false;
    if (!(p.revents & POLLIN)) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::string stateBody(int n) {
  return "{\"state\":{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(statePad, 'x') +
         "\"}}";
}

struct Outcome {
  Tally hellos, posts;
  std::vector<double> dropSeconds;  // negative: not dropped
  std::size_t readerEvents = 0;
  std::atomic<int> dropped{0};
};

void measure(const ServerChoice& choice, std::chrono::seconds duration, Outcome& outcome) {
  StartedServer server = startChosen(choice);
  post(server, "/api/state", R"({"state":{"n":0}})");
  std::vector<int> stalled;
  for (int i = 0; i < stalledCount; ++i) {
    int fd = openEventStream(server.port, server.token, 4096);
    if (fd < 0 || !readFirstEvent(fd)) std::fprintf(stderr, "a stalled page did not subscribe\n");
    stalled.push_back(fd);
  }
  std::vector<int> reading;
  for (int i = 0; i < readingCount; ++i)
    reading.push_back(openEventStream(server.port, server.token));

  std::atomic<bool> running{true};
  auto started = Clock::now();
  auto deadline = started + duration;
  std::thread readers([&] {
    readSubscribers(reading, running, [&](std::string_view bytes) {
      for (std::size_t at = bytes.find("data: "); at != std::string_view::npos;
           at = bytes.find("data: ", at + 1)) {
        ++outcome.readerEvents;
      }
    });
  });
  outcome.dropSeconds.assign(stalledCount, -1);
  std::thread monitor([&] {
    std::vector<std::uint16_t> ports;
    for (int fd : stalled) ports.push_back(localPort(fd));
    while (running) {
      for (int i = 0; i < stalledCount; ++i) {
        if (outcome.dropSeconds[i] < 0 && !serverSideEstablished(server.port, ports[i])) {
          outcome.dropSeconds[i] = millisecondsOf(Clock::now() - started) / 1000;
          ++outcome.dropped;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  std::thread poster([&] {
    for (int n = 1; Clock::now() < deadline; ++n) {
      timed(outcome.posts, server, "POST", "/api/state", stateBody(n), 204);
      std::this_thread::sleep_until(started + n * postPeriod);
    }
  });
  std::vector<std::thread> agents;
  for (int t = 0; t < helloThreads; ++t) {
    agents.emplace_back([&, t] {
      for (int k = 0; Clock::now() < deadline; ++k) {
        std::string body = "{\"id\":\"agent-" + std::to_string(t) + "-" + std::to_string(k % 25) +
                           "\",\"label\":\"agent\",\"active\":" + std::to_string(k) + "}";
        timed(outcome.hellos, server, "POST", "/api/hello", body, 200);
        std::this_thread::sleep_until(started + (k + 1) * helloPeriod);
      }
    });
  }
  for (std::thread& agent : agents) agent.join();
  poster.join();
  // Drops that are due come within the send limit after the last post.
  auto settle = Clock::now() + 3s;
  while (Clock::now() < settle && outcome.dropped < stalledCount) {
    std::this_thread::sleep_for(50ms);
  }
  running = false;
  monitor.join();
  readers.join();
  for (int fd : stalled) ::close(fd);
  for (int fd : reading) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration = durationOption(argc, argv, std::chrono::seconds(6));
  std::printf(
      "%d stalled pages, %d reading pages, 900 KB state posted every 250 ms, %d agents'"
      " hellos every 20 ms, for %lld s (targets: hello p99 <= 20 ms, state post p99 <="
      " 50 ms, each stalled page dropped about 2 s after it stops taking events)\n",
      stalledCount, readingCount, helloThreads, static_cast<long long>(duration.count()));
  for (const ServerChoice& choice : serverChoices(argc, argv)) {
    Outcome outcome;
    measure(choice, duration, outcome);
    std::printf("%s:\n", choice.name.c_str());
    outcome.hellos.print("POST /api/hello");
    outcome.posts.print("POST /api/state");
    std::vector<double> drops = outcome.dropSeconds;
    std::sort(drops.begin(), drops.end());
    std::printf("  stalled pages dropped at (s after the first 900 KB post):");
    for (double s : drops) {
      if (s < 0) {
        std::printf(" never");
      } else {
        std::printf(" %.2f", s);
      }
    }
    std::printf("\n  events the reading pages received: %zu\n", outcome.readerEvents);
  }
  return 0;
}
