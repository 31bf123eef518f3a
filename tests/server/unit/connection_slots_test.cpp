#include "http/connection_slots.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Both ends of a connected pair; `near` stands for the server's socket.
struct Pair {
  int near = -1;
  int far = -1;
  Pair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0) {
      near = ends[0];
      far = ends[1];
    }
  }
  ~Pair() {
    ::close(near);
    ::close(far);
  }
  // Whether the server side was shut: the far end then sees the end of the stream.
  bool shut() const {
    char byte;
    return ::recv(far, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

TEST(ConnectionSlots, FullSlotsShutTheLongestWaitingReaderOnly) {
  ConnectionSlots slots(3, 50ms);
  Pair first, second, answered;
  ConnectionSlots::Id a = slots.admit(first.near);
  ConnectionSlots::Id b = slots.admit(second.near);
  ConnectionSlots::Id c = slots.admit(answered.near);
  slots.finishedReading(c);
  EXPECT_EQ(slots.inUse(), 3u);

  auto start = std::chrono::steady_clock::now();
  auto admitted = std::async(std::launch::async, [&] {
    Pair next;
    return slots.admit(next.near);
  });
  // Nobody is shut before the patience has passed; then the first reader is.
  ASSERT_EQ(admitted.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(first.shut());
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && !first.shut(); ++i) std::this_thread::sleep_for(5ms);
    return first.shut();
  }());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  // Its slot comes free only when its owner gives it back.
  EXPECT_EQ(admitted.wait_for(20ms), std::future_status::timeout);
  slots.release(a);
  ASSERT_EQ(admitted.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(second.shut());
  EXPECT_FALSE(answered.shut());
  slots.release(b);
  slots.release(c);
  slots.release(admitted.get());
  EXPECT_EQ(slots.inUse(), 0u);
}

TEST(ConnectionSlots, ConnectionsPastReadingAreNeverShut) {
  ConnectionSlots slots(1, 0ms);
  Pair answered;
  ConnectionSlots::Id a = slots.admit(answered.near);
  slots.finishedReading(a);
  auto admitted = std::async(std::launch::async, [&] {
    Pair next;
    return slots.admit(next.near);
  });
  EXPECT_EQ(admitted.wait_for(150ms), std::future_status::timeout);
  EXPECT_FALSE(answered.shut());
  EXPECT_FALSE(slots.freeOneReader(10ms));
  slots.release(a);
  ASSERT_EQ(admitted.wait_for(2s), std::future_status::ready);
  slots.release(admitted.get());
}

TEST(ConnectionSlots, FreeingAReaderWaitsForItsRelease) {
  ConnectionSlots slots(8, 0ms);
  Pair reader;
  ConnectionSlots::Id a = slots.admit(reader.near);
  auto owner = std::async(std::launch::async, [&] {
    // The reader's thread notices the shut socket and gives its slot back.
    char byte;
    ::recv(reader.near, &byte, 1, 0);
    slots.finishedReading(a);
    slots.release(a);
  });
  EXPECT_TRUE(slots.freeOneReader(2s));
  owner.get();
  EXPECT_TRUE(reader.shut());
  EXPECT_FALSE(slots.freeOneReader(10ms));  // no reader left
}

}  // namespace
}  // namespace corvane
