// Time as the server reads and waits for it. The code whose rules are about time (the controller's
// silence, the keep-alive, the deadlines of requests) is handed a Clock rather than asking the
// system itself, so that tests run it on a clock of their own instead of waiting.
#pragma once

#include <chrono>

namespace corvane::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point steadyNow() = 0;
  virtual std::chrono::system_clock::time_point systemNow() = 0;
  // Returns once `duration` has passed on this clock.
  virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

// The system's clocks and real waiting; one for the process.
Clock& systemClock();

}  // namespace corvane::platform
