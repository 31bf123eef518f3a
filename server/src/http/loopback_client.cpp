/*
 * Carries out one request and answer over a loopback connection. exchangeOverLoopback connects,
 * sends the request piece by piece, then collects the answer until the peer closes, a wait fails
 * or the byte limit is reached. nextWait is asked anew before each blocking step, so a deadline
 * shared by all steps shortens the later waits.
 */
#include "http/loopback_client.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"

namespace corvane {

namespace {

using Clock = std::chrono::steady_clock;

// The next wait: the per-wait limit, shortened by the deadline; zero when the deadline passed.
std::chrono::milliseconds nextWait(const LoopbackLimits& limits) {
  if (limits.deadline == Clock::time_point::max()) return limits.wait;
  // The cast drops fractions of a millisecond, so with 0.4 ms left the result is 0 and the caller
  // treats the deadline as passed.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - Clock::now());
  return std::clamp(left, std::chrono::milliseconds(0), limits.wait);
}

}  // namespace

std::optional<LoopbackAnswer> exchangeOverLoopback(std::uint16_t port, std::string_view request,
                                                   const LoopbackLimits& limits) {
  LoopbackLimits connecting = limits;
  connecting.wait = limits.connect;
  std::chrono::milliseconds connectWait = nextWait(connecting);
  if (connectWait.count() == 0) return std::nullopt;
  std::optional<platform::Socket> socket = platform::connectLoopback(port, connectWait);
  if (!socket) return std::nullopt;

  while (!request.empty()) {
    std::chrono::milliseconds wait = nextWait(limits);
    if (wait.count() == 0 || !socket->setSendTimeout(wait)) return std::nullopt;
    std::optional<std::size_t> sent = socket->send(request);
    if (!sent || *sent == 0) return std::nullopt;
    request.remove_prefix(*sent);
  }

  LoopbackAnswer answer;
  std::array<char, 16384> buffer;
  while (answer.bytes.size() < limits.answerBytes) {
    std::chrono::milliseconds wait = nextWait(limits);
    if (wait.count() == 0 || !socket->setReceiveTimeout(wait)) break;
    std::size_t room = std::min(buffer.size(), limits.answerBytes - answer.bytes.size());
    std::optional<std::size_t> received = socket->receive({buffer.data(), room});
    if (!received) break;
    if (*received == 0) {
      answer.closed = true;
      break;
    }
    answer.bytes.append(buffer.data(), *received);
  }
  // A close is seen only by a receive that returns 0, so an answer of exactly answerBytes counts
  // as cut even when the peer sent nothing more.
  answer.cut = !answer.closed && answer.bytes.size() >= limits.answerBytes;
  return answer;
}

}  // namespace corvane
