// The head loop on a clock the test moves: a head that arrives in pieces is handed on whole, one
// that is not complete by its deadline is closed unanswered.
#include "http/head_loop.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "fake_clock.h"
#include "harness.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

struct Served {
  std::mutex mutex;
  std::vector<std::string> heads;
};

// A loop with its listener, kept for the life of the process as the server's is.
struct LoopFixture {
  test::FakeClock clock;
  ConnectionSlots slots{4, readerPatience};
  Served served;
  HeadLoop loop{slots, 4,
                [this](platform::Socket, std::string_view received) {
                  std::lock_guard hold(served.mutex);
                  served.heads.emplace_back(received);
                },
                clock};
  platform::Socket listener = std::move(*platform::listenLoopback(0, 16).socket);

  // A connection: the client's end, and the server's end handed to the loop.
  platform::Socket connect() {
    std::optional<platform::Socket> client =
        platform::connectLoopback(*platform::localPort(listener), 5000ms);
    std::optional<platform::Socket> server = platform::accept(listener);
    if (!client || !server) throw std::runtime_error("no loopback connection");
    loop.add(std::move(*server), {}, {});
    client->setReceiveTimeout(5000ms);
    return std::move(*client);
  }
  std::vector<std::string> heads() {
    std::lock_guard hold(served.mutex);
    return served.heads;
  }
};

LoopFixture& fixture() {
  static LoopFixture* shared = [] {
    auto made = std::make_unique<LoopFixture>();
    if (!made->loop.start()) throw std::runtime_error("the head loop did not start");
    return made.release();  // its thread runs until the process ends
  }();
  return *shared;
}

bool send(platform::Socket& socket, std::string_view bytes) {
  return socket.send(bytes) == bytes.size();
}

TEST(HeadLoop, AHeadArrivingInPiecesIsHandedOnWhole) {
  LoopFixture& f = fixture();
  platform::Socket client = f.connect();
  const std::string head = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(send(client, head.substr(0, 10)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(send(client, head.substr(10) + "extra"));
  EXPECT_TRUE(test::waitUntil(
      [&] {
        auto heads = f.heads();
        return std::find(heads.begin(), heads.end(), head + "extra") != heads.end();
      },
      5s, 5ms));
}

TEST(HeadLoop, AHeadNotCompleteByItsDeadlineIsClosedUnanswered) {
  LoopFixture& f = fixture();
  std::size_t servedBefore = f.heads().size();
  platform::Socket client = f.connect();
  ASSERT_TRUE(send(client, "GET /api/health HTTP/1.1\r\n"));
  // Just short of the deadline the connection stays; the loop looks at least once a second.
  f.clock.advance(headerSectionDeadline - 1ms);
  ASSERT_TRUE(client.setReceiveTimeout(1500ms));
  char byte;
  EXPECT_FALSE(client.receive({&byte, 1})) << "closed before its deadline";
  f.clock.advance(1ms);
  ASSERT_TRUE(client.setReceiveTimeout(5000ms));
  EXPECT_EQ(client.receive({&byte, 1}), std::optional<std::size_t>(0)) << "not closed";
  EXPECT_EQ(f.heads().size(), servedBefore);
}

}  // namespace
}  // namespace corvane
