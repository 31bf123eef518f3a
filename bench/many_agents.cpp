// Many agents: 10,000 distinct agents each saying hello every 10 s (1,000 hellos a second, the
// first round of which announces every agent), 20 event-stream subscribers reading every event,
// and the page polling GET /api/state every 250 ms. Prints the hello rate reached, the latencies
// of hellos and of GET /api/state, and how many agents the server listed at once, for this build
// and, with --reference PATH, for another server binary in the same run.
//   corvane_bench_many_agents [--reference PATH] [--seconds N]   (default 25)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "load.h"

using namespace corvane::bench;
using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

constexpr int agentCount = 10'000;
constexpr auto helloPeriod = 10s;
constexpr int senderThreads = 32;
constexpr int subscriberCount = 20;
constexpr auto pollPeriod = 250ms;

std::string agentId(int agent) {
  char id[40];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", agent, agent);
  return id;
}

std::string helloBody(int agent) {
  std::string id = agentId(agent);
  return "{\"id\":\"" + id + "\",\"label\":\"agent " + std::to_string(agent) +
         "\",\"model\":\"model-a\",\"cwd\":\"/home/user/projects/project-" +
         std::to_string(agent % 300) +
         "\",\"client\":\"cli\",\"active\":" + std::to_string(agent % 97) +
         ",\"transcriptPath\":\"/home/user/.claude/projects/p/" + id + ".jsonl\"}";
}

// The number of agents a snapshot lists.
std::size_t listedAgents(std::string_view body) {
  std::size_t count = 0;
  for (std::size_t at = body.find("\"uiBridge\":"); at != std::string_view::npos;
       at = body.find("\"uiBridge\":", at + 1)) {
    ++count;
  }
  return count;
}

struct Outcome {
  Tally hellos, gets;
  std::atomic<std::size_t> maxListed{0};
  std::size_t listedAtEnd = 0;
  std::size_t subscriberBytes = 0;
  double seconds = 0;
};

void measure(const ServerChoice& choice, std::chrono::seconds duration, Outcome& outcome) {
  StartedServer server = startChosen(choice);
  post(server, "/api/state", R"({"state":{"chats":{},"savedChats":{}}})");
  std::vector<int> subscribers;
  for (int i = 0; i < subscriberCount; ++i) {
    subscribers.push_back(openEventStream(server.port, server.token));
  }
  std::atomic<bool> running{true};
  auto started = Clock::now();
  auto deadline = started + duration;

  std::thread readers([&] {
    readSubscribers(subscribers, running,
                    [&](std::string_view bytes) { outcome.subscriberBytes += bytes.size(); });
  });
  std::thread page([&] {
    for (int round = 1; Clock::now() < deadline; ++round) {
      auto sent = Clock::now();
      std::optional<Response> answer = send(server, "GET", "/api/state", "", 60s);
      outcome.gets.record(Clock::now() - sent, answer && answer->status == 200);
      if (answer) {
        std::size_t listed = listedAgents(answer->body);
        std::size_t seen = outcome.maxListed;
        while (listed > seen && !outcome.maxListed.compare_exchange_weak(seen, listed)) {
        }
      }
      std::this_thread::sleep_until(started + round * pollPeriod);
    }
  });
  // Agent j says hello at j ms and then every 10 s; each sender takes every 32nd agent.
  std::vector<std::thread> senders;
  for (int t = 0; t < senderThreads; ++t) {
    senders.emplace_back([&, t] {
      for (long long k = t;; k += senderThreads) {
        auto due = started + std::chrono::milliseconds(k * helloPeriod / 1ms / agentCount);
        if (due >= deadline) break;
        std::this_thread::sleep_until(due);
        if (Clock::now() >= deadline) break;
        timed(outcome.hellos, server, "POST", "/api/hello",
              helloBody(static_cast<int>(k % agentCount)), 200);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  outcome.seconds = millisecondsOf(Clock::now() - started) / 1000;
  page.join();
  if (std::optional<Response> last = send(server, "GET", "/api/state", "", 60s)) {
    outcome.listedAtEnd = listedAgents(last->body);
  }
  running = false;
  readers.join();
  for (int fd : subscribers) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration = durationOption(argc, argv, std::chrono::seconds(25));
  std::printf(
      "%d agents, a hello from each every 10 s (1000/s), %d subscribers, GET /api/state every"
      " 250 ms, for %lld s (targets: hello p99 <= 50 ms, GET p99 <= 100 ms, all %d listed"
      " at once)\n",
      agentCount, subscriberCount, static_cast<long long>(duration.count()), agentCount);
  for (const ServerChoice& choice : serverChoices(argc, argv)) {
    Outcome outcome;
    measure(choice, duration, outcome);
    std::printf("%s:\n", choice.name.c_str());
    std::printf("  hellos answered: %.0f a second\n", outcome.hellos.count() / outcome.seconds);
    outcome.hellos.print("POST /api/hello");
    outcome.gets.print("GET /api/state");
    std::printf("  agents listed: at most %zu while running, %zu at the end\n",
                outcome.maxListed.load(), outcome.listedAtEnd);
    std::printf("  bytes the subscribers received: %.1f MB\n", outcome.subscriberBytes / 1e6);
  }
  return 0;
}
