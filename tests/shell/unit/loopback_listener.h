// A TCP listener on 127.0.0.1 at a port the system picks, for the probe tests; closed at the end.
// One definition per platform (loopback_listener_posix.cpp, loopback_listener_win32.cpp).
#pragma once

#include <cstdint>

namespace corvane::shell::testing {

class LoopbackListener {
 public:
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  // A POSIX descriptor or a Winsock SOCKET, which fits in 64 bits.
  std::uintptr_t socket_ = 0;
  std::uint16_t port_ = 0;
};

}  // namespace corvane::shell::testing
