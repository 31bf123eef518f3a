#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agents/resume_queue.h"
#include "harness.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// Runs that each wait until the test lets them end, and what was seen of them.
class HeldRuns {
 public:
  std::function<void()> run(std::string name) {
    return [this, name] {
      std::unique_lock hold(mutex_);
      started_.push_back(name);
      most_ = std::max(most_, ++running_);
      changed_.notify_all();
      changed_.wait(hold, [&] { return released_.contains(name) || all_; });
      --running_;
      finished_.push_back(name);
      changed_.notify_all();
    };
  }
  void release(const std::string& name) {
    std::lock_guard hold(mutex_);
    released_.insert({name, true});
    changed_.notify_all();
  }
  void releaseAll() {
    std::lock_guard hold(mutex_);
    all_ = true;
    changed_.notify_all();
  }
  bool waitFor(std::size_t started, std::size_t finished) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(
        hold, 10s, [&] { return started_.size() >= started && finished_.size() >= finished; });
  }
  std::vector<std::string> started() {
    std::lock_guard hold(mutex_);
    return started_;
  }
  std::size_t most() {
    std::lock_guard hold(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_, finished_;
  std::map<std::string, bool> released_;
  bool all_ = false;
  std::size_t running_ = 0, most_ = 0;
};

TEST(ResumeQueue, OneRunPerChatAtATimeAndFourChatsAtOnceInOrder) {
  HeldRuns runs;
  ResumeQueue queue;
  for (std::string name : {"a1", "a2", "b1", "c1", "d1", "e1", "a3", "f1"}) {
    queue.submit(name.substr(0, 1), runs.run(name));
  }
  // a2 waits for a1; e1 and f1 wait for a free place.
  // The first four start on threads of their own, in any order.
  ASSERT_TRUE(runs.waitFor(4, 0));
  std::vector<std::string> first = runs.started();
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"a1", "b1", "c1", "d1"}));
  EXPECT_EQ(queue.pending(), 8u);

  // The place a1 frees goes to the first waiting run whose chat is free: its own chat's next.
  runs.release("a1");
  ASSERT_TRUE(runs.waitFor(5, 1));
  EXPECT_EQ(runs.started().back(), "a2");
  // A later chat's run goes ahead of a chat that is still busy.
  runs.release("b1");
  ASSERT_TRUE(runs.waitFor(6, 2));
  EXPECT_EQ(runs.started().back(), "e1");

  runs.release("a2");
  ASSERT_TRUE(runs.waitFor(7, 3));
  EXPECT_EQ(runs.started().back(), "a3");

  runs.releaseAll();
  ASSERT_TRUE(runs.waitFor(8, 8));
  EXPECT_EQ(runs.started().back(), "f1");
  EXPECT_EQ(runs.most(), maxParallelResumes);
  EXPECT_TRUE(test::waitUntil([&] { return queue.pending() == 0; }, 5s));
}

}  // namespace
}  // namespace corvane
