// Admission of connections. At most `capacity` connections are served at once, so the process
// never runs into its thread or descriptor limits. A connection holds its slot from its accept
// until its thread has closed it. When every slot is taken, the connection that has been reading
// its request the longest, once that is at least `patience`, has its receiving side shut: its
// reader sees the end of the stream and gives up, and the new connection gets the slot. Clients
// that open connections and never finish a request therefore cannot keep others out, and a
// connection that has its request is never disturbed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "util/lock.h"

namespace corvane {

inline constexpr std::size_t connectionCapacity = 256;
inline constexpr std::chrono::milliseconds readerPatience{2000};

class ConnectionSlots {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  ConnectionSlots(std::size_t capacity, std::chrono::milliseconds patience)
      : capacity_(capacity), patience_(patience) {}

  // Waits for a free slot and gives it to the connection with this socket handle, which stays
  // open at least until finishedReading.
  Id admit(std::intptr_t socket) EXCLUDES(lock_);
  // The connection has read its request or given up; from now on it is left alone. Called
  // before its socket is closed or handed on.
  void finishedReading(Id id) EXCLUDES(lock_);
  // Frees the slot.
  void release(Id id) EXCLUDES(lock_);
  // Shuts the longest reader if it has waited at least `patience`, and waits up to `limit` for
  // some slot to be released; true when one was. Used when a thread could not be started.
  bool freeOneReader(std::chrono::milliseconds limit) EXCLUDES(lock_);

  std::size_t inUse() EXCLUDES(lock_);
  std::size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::intptr_t socket;
    Clock::time_point admitted;
    bool reading = true;
    bool shut = false;
  };

  // Shuts the reader admitted first when it has waited at least `patience`, unless a reader
  // shut before has not given its slot back yet (one at a time is enough). `freed` tells whether
  // a slot is on its way back; `due` is when the first reader will have waited long enough.
  struct Choice {
    bool freed = false;
    std::optional<Clock::time_point> due;
  };
  Choice shutLongestReader(Clock::time_point now) REQUIRES(lock_);

  const std::size_t capacity_;
  const std::chrono::milliseconds patience_;
  Mutex lock_;
  std::condition_variable_any released_;
  std::unordered_map<Id, Entry> entries_ GUARDED_BY(lock_);
  Id next_ GUARDED_BY(lock_) = 0;
  std::uint64_t releases_ GUARDED_BY(lock_) = 0;
};

}  // namespace corvane
