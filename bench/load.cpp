/*
 * Sends single HTTP requests to a server under test, gathers their latencies, and drains
 * event-stream sockets. A ServerChoice read from the command line becomes a running server through
 * an environment variable, and timed passes each request through send and records the result in a
 * Tally. The Tally's mutex lets several sender threads share one, while readSubscribers loops in
 * its caller's thread until a shared flag is cleared.
 */
#include "load.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane::bench {

// A failed request still adds its time, so the quantiles cover errors too and count() includes
// them.
void Tally::record(Clock::duration took, bool ok) {
  std::lock_guard hold(mutex_);
  millis_.push_back(millisecondsOf(took));
  if (!ok) ++errors_;
}

double Tally::at(double q) {
  std::lock_guard hold(mutex_);
  if (millis_.empty()) return 0;
  // Sorting a copy leaves the recorded samples in order of arrival.
  std::vector<double> sorted = millis_;
  std::sort(sorted.begin(), sorted.end());
  // With 200 samples, q = 0.5 picks index 100; q = 1.0 gives 200, which the clamp turns into 199,
  // the largest. max() relies on that.
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
}

double Tally::max() {
  return at(1.0);
}

std::size_t Tally::count() {
  std::lock_guard hold(mutex_);
  return millis_.size();
}

std::size_t Tally::errors() {
  std::lock_guard hold(mutex_);
  return errors_;
}

// Takes no lock here, because each getter locks the non-recursive mutex itself. The figures
// therefore describe one moment only when recording has stopped.
void Tally::print(const char* name) {
  std::printf("  %-18s %7zu requests %5zu errors   p50 %8.2f ms   p99 %8.2f ms   max %8.2f ms\n",
              name, count(), errors(), at(0.50), at(0.99), max());
}

std::optional<test::Response> send(const test::StartedServer& server, std::string_view method,
                                   std::string_view target, std::string_view body,
                                   std::chrono::milliseconds limit) {
  std::string text = std::string(method) + " " + std::string(target) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port) +
                     "\r\nX-Corvane-Token: " + server.token +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  text += body;
  try {
    return test::parseResponse(test::exchange(server.port, text, limit));
  } catch (const std::exception&) {
    // The caller sees an empty result instead of an exception, and timed counts it as an error.
    return std::nullopt;  // no connection
  }
}

void timed(Tally& tally, const test::StartedServer& server, std::string_view method,
           std::string_view target, std::string_view body, int expected,
           std::chrono::milliseconds limit) {
  auto started = Clock::now();
  std::optional<test::Response> answer = send(server, method, target, body, limit);
  tally.record(Clock::now() - started, answer && answer->status == expected);
}

std::vector<ServerChoice> serverChoices(int argc, char** argv) {
  std::vector<ServerChoice> choices;
  // Stops one short of the end, so a flag without a value after it is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--reference") == 0) choices.push_back({"reference", argv[i + 1]});
  }
  // Comes last, so a reference server is measured before this build.
  choices.push_back({"this build", ""});
  return choices;
}

std::chrono::seconds durationOption(int argc, char** argv, std::chrono::seconds fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) return std::chrono::seconds(std::atoi(argv[i + 1]));
  }
  return fallback;
}

test::StartedServer startChosen(const ServerChoice& choice) {
  // The variable outlives a previous choice in the same process, so it must be cleared or this
  // build's turn would start the reference again.
  if (choice.command.empty()) {
    ::unsetenv("CORVANE_SERVER_COMMAND");
  } else {
    ::setenv("CORVANE_SERVER_COMMAND", choice.command.c_str(), 1);
  }
  return test::startServer();
}

double millisecondsOf(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void readSubscribers(const std::vector<int>& fds, const std::atomic<bool>& running,
                     const std::function<void(std::string_view)>& received) {
  std::vector<char> buffer(1 << 20);
  while (running) {
    std::vector<pollfd> watched;
    for (int fd : fds) watched.push_back({fd, POLLIN, 0});
    // The 100 ms timeout bounds how long a quiet stream can delay noticing that running was
    // cleared.
    if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
    for (const pollfd& p : watched) {
      if (!(p.revents & POLLIN)) continue;
      ssize_t n = ::recv(p.fd, buffer.data(), buffer.size(), 0);
      // The view points into the reused buffer and holds only until the next recv. A piece is
      // whatever one recv returned, so it may end in the middle of an event.
      if (n > 0) received(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
  }
}

}  // namespace corvane::bench
