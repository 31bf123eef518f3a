// The Socket code of every system, over the calls that differ (socket_calls.h).
#include <algorithm>
#include <climits>
#include <utility>

#include "platform/platform.h"
#include "platform/socket_calls.h"

namespace corvane::platform {

Socket::~Socket() {
  close();
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed first, or it would leak when overwritten. Self-assignment
    // must skip this, since it would close the handle about to be kept.
    close();
    // Read before release(), which clears the other socket's remembered limit as it gives up the
    // handle.
    receiveTimeout_ = other.receiveTimeout_;
    handle_ = other.release();
  }
  return *this;
}

std::intptr_t Socket::release() {
  receiveTimeout_.reset();
  return std::exchange(handle_, invalidHandle);
}

void Socket::close() {
  // release() marks the handle invalid before the system call, so closing again, or destroying a
  // closed socket, does nothing.
  if (valid()) socket_calls::close(release());
}

bool Socket::setReceiveTimeout(std::chrono::milliseconds limit) {
  // A limit already in force costs no system call. It is remembered only after setTimeout
  // succeeds, so a failed attempt is made again next time.
  if (receiveTimeout_ == limit) return true;
  if (!socket_calls::setTimeout(handle_, true, limit)) return false;
  receiveTimeout_ = limit;
  return true;
}

bool Socket::setSendTimeout(std::chrono::milliseconds limit) {
  return socket_calls::setTimeout(handle_, false, limit);
}

std::optional<std::size_t> Socket::receive(std::span<char> buffer) {
  buffer = buffer.first(std::min<std::size_t>(buffer.size(), INT_MAX));
  for (;;) {
    std::ptrdiff_t n = socket_calls::receive(handle_, buffer);
    if (n >= 0) return static_cast<std::size_t>(n);
    // An interrupted call transferred nothing, so the same buffer is simply tried again; any other
    // error ends the loop.
    if (!socket_calls::interrupted()) return std::nullopt;
  }
}

std::optional<std::size_t> Socket::send(std::span<const char> data) {
  data = data.first(std::min<std::size_t>(data.size(), INT_MAX));
  for (;;) {
    std::ptrdiff_t n = socket_calls::send(handle_, data);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (!socket_calls::interrupted()) return std::nullopt;
  }
}

bool Socket::waitReadable(std::chrono::milliseconds limit) {
  return socket_calls::readable(handle_, limit);
}

Socket::Arrived Socket::receiveArrived(std::span<char> buffer) {
  if (!waitReadable(std::chrono::milliseconds{0})) return {};
  // Readable: the receive returns at once, with bytes, the end of the stream or the error.
  std::optional<std::size_t> n = receive(buffer);
  if (!n) return {0, false, true};
  return {*n, *n == 0};
}

}  // namespace corvane::platform
