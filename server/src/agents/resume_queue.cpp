#include "agents/resume_queue.h"

#include <memory>

#include "util/threads.h"

namespace corvane {

void ResumeQueue::submit(std::string chatId, std::function<void()> run) {
  Job job;
  {
    Lock hold(mutex_);
    waiting_.push_back({std::move(chatId), std::move(run)});
    if (!takeNext(job)) return;
  }
  auto held = std::make_shared<Job>(std::move(job));
  if (startDetachedThread([this, held] { work(std::move(*held)); })) return;
  // No thread can be started now: the job waits, first in line, for the next submit or run end.
  Lock hold(mutex_);
  running_.erase(held->chatId);
  waiting_.push_front(std::move(*held));
}

std::size_t ResumeQueue::pending() {
  Lock hold(mutex_);
  return waiting_.size() + running_.size();
}

bool ResumeQueue::takeNext(Job& job) {
  if (running_.size() >= maxParallelResumes) return false;
  auto next = waiting_.begin();
  while (next != waiting_.end() && running_.contains(next->chatId)) ++next;
  if (next == waiting_.end()) return false;
  job = std::move(*next);
  waiting_.erase(next);
  running_.insert(job.chatId);
  return true;
}

// A worker runs jobs until none may start: a finished run frees one chat and one place, so it
// can let at most one waiting job start, and this thread takes it.
void ResumeQueue::work(Job job) {
  for (;;) {
    job.run();
    job.run = nullptr;  // what the run holds goes before the lock is taken
    Lock hold(mutex_);
    running_.erase(job.chatId);
    Job next;
    if (!takeNext(next)) return;
    job = std::move(next);
  }
}

}  // namespace corvane
