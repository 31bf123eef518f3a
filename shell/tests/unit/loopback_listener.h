// A TCP listener on 127.0.0.1 at a port the system picks, for the probe tests; closed at the end.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>

namespace corvane::shell::testing {

// Owns one listening socket from construction to destruction. It never accepts: the system
// completes connections into the backlog, which is enough for a probe that only connects.
class LoopbackListener {
 public:
  LoopbackListener() {
#ifdef _WIN32
    // Winsock must be started before the first socket call.
    WSADATA data{};
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0, which makes bind pick a free one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_, 4);
#ifdef _WIN32
    int length = sizeof address;
#else
    socklen_t length = sizeof address;
#endif
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    // getsockname has filled in the chosen port, in network byte order.
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
#ifdef _WIN32
    ::closesocket(socket_);
#else
    ::close(socket_);
#endif
  }
  // A copy would close the same socket a second time.
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const {
    return port_;
  }

 private:
#ifdef _WIN32
  SOCKET socket_;
#else
  int socket_;
#endif
  std::uint16_t port_ = 0;
};

}  // namespace corvane::shell::testing
