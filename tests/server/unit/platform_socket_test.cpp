// The socket seam's receive timeouts: what a socket remembers of them, and what a connection
// takes over from its listener.
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// The receive timeout the system applies to the handle now.
std::chrono::milliseconds systemReceiveTimeout(const platform::Socket& socket) {
  timeval tv{};
  socklen_t length = sizeof tv;
  getsockopt(static_cast<int>(socket.handle()), SOL_SOCKET, SO_RCVTIMEO, &tv, &length);
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

platform::Socket loopbackListener() {
  platform::ListenResult listening = platform::listenLoopback(0, 4);
  if (!listening.socket) throw std::runtime_error("no listener: " + listening.errorText);
  return std::move(*listening.socket);
}

// Durations in whole system ticks (HZ 100, 250, 300 or 1000), which the system keeps exactly.
TEST(SocketReceiveTimeout, RememberedThroughMovesAndApplied) {
  platform::Socket socket = loopbackListener();
  EXPECT_FALSE(socket.receiveTimeout());
  ASSERT_TRUE(socket.setReceiveTimeout(200ms));
  ASSERT_TRUE(socket.setReceiveTimeout(200ms));
  EXPECT_EQ(systemReceiveTimeout(socket), 200ms);
  platform::Socket moved = std::move(socket);
  EXPECT_EQ(moved.receiveTimeout(), 200ms);
  EXPECT_FALSE(socket.receiveTimeout());
  ASSERT_TRUE(moved.setReceiveTimeout(0ms));
  EXPECT_EQ(systemReceiveTimeout(moved), 0ms);
  EXPECT_EQ(moved.receiveTimeout(), 0ms);
}

TEST(SocketReceiveTimeout, ListenerTimeoutNeverEndsAcceptAndCarriesOverToTheConnection) {
  platform::Socket listener = loopbackListener();
  std::uint16_t port = *platform::localPort(listener);
  constexpr auto listenerTimeout = 100ms;
  ASSERT_TRUE(listener.setReceiveTimeout(listenerTimeout));
  auto start = std::chrono::steady_clock::now();
  std::optional<platform::Socket> client;
  // The client comes well after the listener's timeout, which must not end the wait.
  std::thread connecting([&] {
    std::this_thread::sleep_for(3 * listenerTimeout);
    client = platform::connectLoopback(port, 5s);
  });
  std::optional<platform::Socket> connection = platform::accept(listener);
  connecting.join();
  ASSERT_TRUE(connection) << platform::errorText(platform::lastSocketError());
  ASSERT_TRUE(client);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * listenerTimeout);

  // Linux copies the listener's timeout to the connection, and the connection knows it: a read
  // with nothing to read ends at it.
#ifdef __linux__
  ASSERT_TRUE(connection->receiveTimeout());
#else
  if (!connection->receiveTimeout()) GTEST_SKIP() << "this system's connections are not told";
#endif
  EXPECT_EQ(*connection->receiveTimeout(), listenerTimeout);
  EXPECT_EQ(systemReceiveTimeout(*connection), listenerTimeout);
  char byte;
  auto readStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(connection->receive({&byte, 1}));
  auto waited = std::chrono::steady_clock::now() - readStart;
  EXPECT_GE(waited, listenerTimeout - 10ms);
  EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace corvane
