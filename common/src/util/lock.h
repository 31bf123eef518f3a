// A mutex that clang's thread-safety analysis understands, and the annotations that tie the
// registry to its one lock. Other compilers see plain std::mutex behaviour.
#pragma once

#include <mutex>

#if defined(__clang__)
#define CORVANE_TSA(x) __attribute__((x))
#else
#define CORVANE_TSA(x)
#endif

#define CAPABILITY(x) CORVANE_TSA(capability(x))
#define SCOPED_CAPABILITY CORVANE_TSA(scoped_lockable)
#define GUARDED_BY(x) CORVANE_TSA(guarded_by(x))
#define REQUIRES(...) CORVANE_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CORVANE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVANE_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVANE_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_TSA(no_thread_safety_analysis)

namespace corvane {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for one scope; usable with std::condition_variable_any.
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Lock() RELEASE() { mutex_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // For condition variables, which unlock and relock while waiting: the mutex is held again
  // when the wait returns, so the analysis sees no change of the held set.
  void lock() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void unlock() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }

 private:
  Mutex& mutex_;
};

}  // namespace corvane
