// A clock that moves only when a test moves it: sleeping on it moves it by the time slept at once.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace corvane::test {

class FakeClock : public platform::Clock {
 public:
  std::chrono::steady_clock::time_point steadyNow() override {
    std::lock_guard hold(mutex_);
    return steady_;
  }
  std::chrono::system_clock::time_point systemNow() override {
    std::lock_guard hold(mutex_);
    return system_;
  }
  void sleepFor(std::chrono::milliseconds duration) override {
    std::lock_guard hold(mutex_);
    sleeps_.push_back(duration);
    steady_ += duration;
    system_ += duration;
  }
  void advance(std::chrono::milliseconds duration) {
    std::lock_guard hold(mutex_);
    steady_ += duration;
    system_ += duration;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard hold(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  // Far from the epoch of either clock, so nothing before the start is mistaken for "never".
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point system_{std::chrono::hours(500000)};
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace corvane::test
