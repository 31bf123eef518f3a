// Time from POST /api/state to the last of 200 event-stream subscribers holding the whole event,
// for a state document of about 100 KB; then the same while one more subscriber never reads, which
// the server drops after its send limit. Prints both figures, for this build and, with
// --reference PATH, for another server binary in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "load.h"

using namespace corvane::test;
using corvane::bench::Clock;

namespace {

constexpr int subscriberCount = 200;
constexpr int rounds = 5;

// Reads from every subscriber until each has received a frame carrying `marker`; returns when the
// last one had it.
Clock::time_point awaitMarker(const std::vector<int>& fds, const std::string& marker) {
  std::vector<std::string> tails(fds.size());
  std::vector<bool> done(fds.size(), false);
  std::size_t remaining = fds.size();
  Clock::time_point last = Clock::now();
  std::vector<char> buffer(1 << 20);
  while (remaining > 0) {
    std::vector<pollfd> watched;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!done[i]) watched.push_back({fds[i], POLLIN, 0});
    }
    if (::poll(watched.data(), watched.size(), 20000) <= 0) break;
    for (const pollfd& p : watched) {
      if (!(p.revents & (POLLIN | POLLHUP))) continue;
      std::size_t i = std::find(fds.begin(), fds.end(), p.fd) - fds.begin();
      ssize_t n = ::recv(p.fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        done[i] = true;
        --remaining;
        continue;
      }
      tails[i].append(buffer.data(), static_cast<std::size_t>(n));
      auto at = tails[i].find(marker);
      if (at != std::string::npos && tails[i].find("\n\n", at) != std::string::npos) {
        done[i] = true;
        --remaining;
        last = Clock::now();
      } else if (tails[i].size() > (4u << 20)) {
        tails[i].erase(0, tails[i].size() - (1u << 20));
      }
    }
  }
  return last;
}

std::string document(int round) {
  std::string pad(100000, 'x');
  return "{\"state\":{\"marker\":\"round-" + std::to_string(round) + "-end\",\"pad\":\"" + pad +
         "\"}}";
}

double milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

void measure(const corvane::bench::ServerChoice& choice) {
  std::printf("%s:\n", choice.name.c_str());
  auto server = corvane::bench::startChosen(choice);
  post(server, "/api/state", document(0));
  std::vector<int> fds;
  for (int i = 0; i < subscriberCount; ++i)
    fds.push_back(openEventStream(server.port, server.token));
  awaitMarker(fds, "round-0-end");

  double worst = 0, total = 0;
  for (int round = 1; round <= rounds; ++round) {
    auto started = Clock::now();
    post(server, "/api/state", document(round));
    double took =
        milliseconds(awaitMarker(fds, "round-" + std::to_string(round) + "-end") - started);
    worst = std::max(worst, took);
    total += took;
  }
  std::printf(
      "200 subscribers, 100 KB document: mean %.1f ms, worst %.1f ms to the last subscriber\n",
      total / rounds, worst);

  // One subscriber that never reads: post until its buffers are full and the server drops it.
  int stuck = openEventStream(server.port, server.token, 4096);
  double stuckWorst = 0;
  for (int round = rounds + 1; round <= rounds + 80; ++round) {
    auto started = Clock::now();
    post(server, "/api/state", document(round));
    double took =
        milliseconds(awaitMarker(fds, "round-" + std::to_string(round) + "-end") - started);
    stuckWorst = std::max(stuckWorst, took);
    if (took > 1000) break;  // the stall, and with it the drop, has happened
  }
  std::printf(
      "with one subscriber that never reads: worst %.1f ms (send limit 2000 ms + %.1f ms)\n",
      stuckWorst, worst);
  std::printf("within the limit: %s\n", stuckWorst <= 2000 + worst + 250 ? "yes" : "no");
  ::close(stuck);
  for (int fd : fds) ::close(fd);
}

int main(int argc, char** argv) {
  for (const auto& choice : corvane::bench::serverChoices(argc, argv)) measure(choice);
  return 0;
}
