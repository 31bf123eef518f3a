/*
 * Implements Clock with the standard library's clocks and a sleep that blocks the calling thread.
 */
#include "platform/clock.h"

#include <thread>

namespace corvane::platform {

namespace {

class SystemClock : public Clock {
 public:
  std::chrono::steady_clock::time_point steadyNow() override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point systemNow() override {
    return std::chrono::system_clock::now();
  }
  void sleepFor(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

Clock& systemClock() {
  // Built on the first call, which C++ makes thread-safe; later calls return the same object.
  static SystemClock clock;
  return clock;
}

}  // namespace corvane::platform
