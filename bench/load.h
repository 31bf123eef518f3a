// What the load benchmarks share: latency tallies, requests with a long answer limit, and
// servers started from the binary built here or from a reference binary given on the command
// line, so that both are measured side by side in one run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"

namespace corvane::bench {

using Clock = std::chrono::steady_clock;

// Latencies and counts of one kind of request.
class Tally {
 public:
  void record(Clock::duration took, bool ok);
  // The latency at quantile q (0.5, 0.99) in milliseconds; 0 without requests.
  double at(double q);
  double max();
  std::size_t count();
  std::size_t errors();
  void print(const char* name);

 private:
  std::mutex mutex_;
  std::vector<double> millis_;
  std::size_t errors_ = 0;
};

// A request with the token and the whole answer awaited up to `limit`; nothing without one.
std::optional<test::Response> send(const test::StartedServer& server, std::string_view method,
                                   std::string_view target, std::string_view body,
                                   std::chrono::milliseconds limit);

// A request timed into the tally; an answer with another status, or none, counts as an error.
void timed(Tally& tally, const test::StartedServer& server, std::string_view method,
           std::string_view target, std::string_view body, int expected,
           std::chrono::milliseconds limit = std::chrono::seconds(60));

// The servers to measure: "reference" (when `--reference PATH` is given) and "this build".
struct ServerChoice {
  std::string name;
  std::string command;  // empty: the binary built here
};
std::vector<ServerChoice> serverChoices(int argc, char** argv);
// The run's length: `--seconds N` when given, else `fallback`.
std::chrono::seconds durationOption(int argc, char** argv, std::chrono::seconds fallback);
// Starts the chosen server.
test::StartedServer startChosen(const ServerChoice& choice);

double millisecondsOf(Clock::duration d);

// Reads the subscribers' sockets while `running`, giving every piece received to `received`.
void readSubscribers(const std::vector<int>& fds, const std::atomic<bool>& running,
                     const std::function<void(std::string_view)>& received);

}  // namespace corvane::bench
