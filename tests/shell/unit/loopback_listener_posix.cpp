/*
 * Opens the listening socket with POSIX calls and never accepts: the system completes connections
 * waiting in the queue, which is enough for a probe that only connects.
 */
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::shell::testing {

LoopbackListener::LoopbackListener() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  socket_ = static_cast<std::uintptr_t>(socket);
  // Zeroed, so sin_port is 0 and bind picks a free port; getsockname then reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(socket, 4);
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  ::close(static_cast<int>(socket_));
}

}  // namespace corvane::shell::testing
