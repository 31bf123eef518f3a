// Connections whose request head has not arrived whole wait here, all on one thread, holding
// neither a connection slot nor a serving thread: the thread waits for any of them to become
// readable and takes what has arrived. Once a head is complete the connection is handed on to be
// served, with every byte received so far, on a thread of a pool that grows with demand and
// shrinks after a quiet spell. A head must be complete within headerSectionDeadline of the
// accept; one that is not, a stream that ends or fails first, and more bytes than a head may have
// close the connection without an answer, as the reader itself would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/connection_slots.h"
#include "http/http.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "util/lock.h"

namespace corvane {

class HeadLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Serves a connection whose head has arrived: its socket and every byte received from it.
  using Serve = std::function<void(platform::Socket, std::string_view received)>;

  // At most `maxThreads` serve at once; when none can be started, the longest reader of
  // `slots` is shut so that its thread comes to serve, else the connection is closed.
  // The deadlines are kept by `clock`.
  HeadLoop(ConnectionSlots& slots, std::size_t maxThreads, Serve serve,
           platform::Clock& clock = platform::systemClock());
  HeadLoop(const HeadLoop&) = delete;
  HeadLoop& operator=(const HeadLoop&) = delete;

  // Starts the waiting thread, which runs for the life of the process; false when it cannot be.
  bool start();
  // Takes over a connection whose head is still arriving: `received` is what came so far, as
  // `scan` has looked at it.
  void add(platform::Socket socket, std::string received, HeadScan scan) EXCLUDES(lock_);
  // Shuts the connection that has waited longest for its head, when that is at least
  // `patience`: room for a new one when descriptors run out. True when one is on its way out.
  bool shedLongest(std::chrono::milliseconds patience) EXCLUDES(lock_);
  // Serves, on the calling thread, the connections whose head is complete and that wait for a
  // thread.
  void serveWaiting() EXCLUDES(lock_);
  // How many connections wait for their heads, read without a lock.
  std::size_t waitingHeads() const { return waitingHeads_.load(std::memory_order_relaxed); }

 private:
  struct Pending {
    platform::Socket socket;
    std::string received;
    HeadScan scan;
    TimePoint accepted;
    bool shut = false;
  };
  struct Ready {
    platform::Socket socket;
    std::string received;
  };
  enum class Progress { waiting, complete, dropped };

  void run() EXCLUDES(lock_);
  Progress take(Pending& pending, std::span<char> buffer);
  void dispatch(Ready ready) EXCLUDES(lock_);
  void work() EXCLUDES(lock_);
  std::optional<Ready> nextReady() EXCLUDES(lock_);

  ConnectionSlots& slots_;
  platform::Clock& clock_;
  const std::size_t maxThreads_;
  const Serve serve_;
  platform::ReadinessWaiter waiter_;

  Mutex lock_;
  std::condition_variable_any readyAdded_;
  std::deque<std::pair<std::uint64_t, Pending>> inbox_ GUARDED_BY(lock_);
  // By key, so in the order of their accept: the first is the one waiting longest.
  std::map<std::uint64_t, Pending> watched_ GUARDED_BY(lock_);
  std::uint64_t nextKey_ GUARDED_BY(lock_) = 0;
  std::deque<Ready> ready_ GUARDED_BY(lock_);
  std::atomic<std::size_t> readyCount_{0};
  std::atomic<std::size_t> waitingHeads_{0};
  std::size_t threads_ GUARDED_BY(lock_) = 0;
  std::size_t idleThreads_ GUARDED_BY(lock_) = 0;
};

}  // namespace corvane
