/*
 * Binds a TCP socket to a loopback port and listens on it, so that a connection to that port
 * succeeds while the object lives.
 */
#include "loopback_listener.h"

#include <winsock2.h>

namespace corvane::shell::testing {

LoopbackListener::LoopbackListener() {
  WSADATA data{};
  WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
  socket_ = static_cast<std::uintptr_t>(socket);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(socket, 4);
  // Port 0 was bound, so the system chose a free one; getsockname reads it back.
  int length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  ::closesocket(static_cast<SOCKET>(socket_));
}

}  // namespace corvane::shell::testing
