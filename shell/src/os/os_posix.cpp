/*
 * Implements the operating-system seam with POSIX calls, plus /proc for the executable's path.
 * Both loopback calls turn their timeout into one absolute deadline, connect through connectBy and
 * sleep in waitFor, so retries and partial transfers never extend the total time. Descriptors sit
 * in a guard that closes them on every return path. File replacement writes a temporary sibling
 * first and renames it last.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "os/os.h"

namespace corvane::shell::os {
namespace {

// Closes the descriptor when the caller is done with it, whichever way.
struct Descriptor {
  int fd;
  // A negative `fd` means nothing is owned; code that closes or hands on the descriptor itself
  // sets -1 first, so it isn't closed twice.
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

bool writeAllBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    // A signal that interrupts the call before any byte is written isn't a failure, so the same
    // bytes are tried again.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    // write may take fewer bytes than offered: if 10 are offered and 4 taken, the next round
    // offers the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  // Skips the program name, but with `argc` 0 the range starts and ends at `argv` and the result
  // is empty.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::filesystem::path ownExecutable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : path;
}

namespace {

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Clamped at 0 because poll treats a negative timeout as "wait forever"; a passed deadline
  // becomes a plain check without waiting.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Waits until the descriptor is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd waiting{fd, events, 0};
  int ready = 0;
  do {
    // The remaining time is computed anew on each try, so repeated signals can't stretch the wait.
    ready = ::poll(&waiting, 1, millisecondsUntil(deadline));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// A non-blocking socket connected to 127.0.0.1:port by the deadline, or -1.
int connectBy(std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  Descriptor socket{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (socket.fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; the socket turns writable once
    // the attempt has ended, well or badly.
    if (errno != EINPROGRESS || !waitFor(socket.fd, POLLOUT, deadline)) return -1;
    int pending = 0;
    socklen_t length = sizeof pending;
    // Poll also wakes for a refused connection, so SO_ERROR decides whether the attempt succeeded.
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0)
      return -1;
  }
  // Takes the descriptor out of the guard, which would otherwise close it on return; the caller
  // now owns it.
  return std::exchange(socket.fd, -1);
}

}  // namespace

bool connectLoopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  Descriptor socket{connectBy(port, std::chrono::steady_clock::now() + timeout)};
  return socket.fd >= 0;
}

std::optional<std::string> exchangeLoopback(std::uint16_t port, std::string_view request,
                                            std::chrono::milliseconds timeout,
                                            std::size_t answerLimit) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Descriptor socket{connectBy(port, deadline)};
  if (socket.fd < 0) return std::nullopt;
  while (!request.empty()) {
    if (!waitFor(socket.fd, POLLOUT, deadline)) return std::nullopt;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the process.
    const auto sent = ::send(socket.fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent <= 0) return std::nullopt;
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string answer;
  char buffer[4096];
  for (;;) {
    if (!waitFor(socket.fd, POLLIN, deadline)) return std::nullopt;
    const auto got = ::recv(socket.fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::nullopt;
    // The peer's close is the one successful end, so a peer that answers but keeps the connection
    // open leads to none at the deadline.
    if (got == 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(got));
    // Exactly `answerLimit` bytes still pass: with a limit of 5000, reads of 4096 and 904 are
    // kept, and one more byte discards everything.
    if (answer.size() > answerLimit) return std::nullopt;
  }
}

bool replaceFile(const std::filesystem::path& target, std::string_view bytes) {
  // POSIX renames over a file whatever other processes hold it open, so no in-place fallback.
  auto temporary = target;
  // For target "a.json" and process 42 this gives "a.json.42.tmp", in the same folder because
  // rename can't cross file systems.
  temporary += "." + std::to_string(::getpid()) + ".tmp";
  bool ok = false;
  {
    Descriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (file.fd < 0) return false;
    // Synced before the rename, so that the target's name doesn't come to point at data not yet on
    // disk.
    ok = writeAllBytes(file.fd, bytes) && ::fsync(file.fd) == 0;
    // close stands first so that it runs even after a failed write, and its own error also counts
    // as a failed save.
    ok = ::close(file.fd) == 0 && ok;
    file.fd = -1;
  }
  ok = ok && std::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace corvane::shell::os
