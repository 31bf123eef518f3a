// The order of headless resume runs: one run at a time per chat (a second run of a chat waits
// for the first, in order: two at once would branch its conversation), and at most
// maxParallelResumes chats at once, the rest waiting in the order they came.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <set>
#include <string>

#include "util/lock.h"

namespace corvane {

inline constexpr std::size_t maxParallelResumes = 4;

class ResumeQueue {
 public:
  // Runs `run` on a worker thread as soon as its turn comes; never waits for it. The queue must
  // outlive its runs (the server's state, which the runs keep alive, holds it).
  void submit(std::string chatId, std::function<void()> run) EXCLUDES(mutex_);

  // Runs submitted and not finished yet, waiting ones included.
  std::size_t pending() EXCLUDES(mutex_);

 private:
  struct Job {
    std::string chatId;
    std::function<void()> run;
  };

  // The first waiting job whose chat has no run under way, marked running, when a worker is
  // free; the caller then runs it.
  bool takeNext(Job& job) REQUIRES(mutex_);
  void work(Job job) EXCLUDES(mutex_);

  Mutex mutex_;
  std::deque<Job> waiting_ GUARDED_BY(mutex_);
  std::set<std::string> running_ GUARDED_BY(mutex_);
};

}  // namespace corvane
