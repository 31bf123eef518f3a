// The event loop's own events and the thread-safe queue that carries them to the main thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::shell {

struct UserEvent {
  enum class Kind { ipc, navigate, builtInPage };
  Kind kind;
  std::string text;  // the page's message, or the URL to load
};

// Any thread may post; the main thread takes events in posting order. `wake` is called after
// each post so the event loop comes round to take it. Once closed, posts fail.
class UserEventQueue {
 public:
  explicit UserEventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  bool post(UserEvent event) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      events_.push_back(std::move(event));
    }
    wake_();
    return true;
  }

  std::optional<UserEvent> take() {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    events_.clear();
  }

 private:
  std::function<void()> wake_;
  std::mutex mutex_;
  std::deque<UserEvent> events_;
  bool closed_ = false;
};

}  // namespace corvane::shell
