// platform::startThread: every work runs at once on a thread of its own (none waits for another
// to end), and a thread whose work is done takes later work.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/platform.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

thread_local int worksOnThisThread = 0;

// What the works share; held by each of them, so that it outlives the last one.
struct Works {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int ended = 0;
  bool allMet = true;
};

TEST(StartThread, EveryWorkRunsAtOnceAndFinishedThreadsTakeLaterWork) {
  constexpr int count = 64;
  auto works = std::make_shared<Works>();
  // Each work waits until all of its round have started: one that had to wait for another to
  // end would never start, and the round would not end.
  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard hold(works->mutex);
      works->started = works->ended = 0;
    }
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(platform::startThread([works] {
        std::unique_lock hold(works->mutex);
        ++works->started;
        ++worksOnThisThread;
        works->changed.notify_all();
        if (!works->changed.wait_for(hold, 20s, [&] { return works->started >= count; })) {
          works->allMet = false;
        }
        ++works->ended;
        works->changed.notify_all();
      }));
    }
    std::unique_lock hold(works->mutex);
    ASSERT_TRUE(works->changed.wait_for(hold, 30s, [&] { return works->ended == count; }))
        << "round " << round << ": " << works->started << " of " << count << " works started";
    EXPECT_TRUE(works->allMet) << "a work waited for another one to end";
  }

  // A thread of the rounds above takes a later work once it waits for one: that work finds the
  // thread's own variables as the earlier work left them.
  bool reused = false;
  for (int attempt = 0; attempt < 200 && !reused; ++attempt) {
    auto ran = std::make_shared<std::pair<std::mutex, std::optional<int>>>();
    auto done = std::make_shared<std::condition_variable>();
    ASSERT_TRUE(platform::startThread([ran, done] {
      std::lock_guard hold(ran->first);
      ran->second = ++worksOnThisThread;
      done->notify_all();
    }));
    std::unique_lock hold(ran->first);
    ASSERT_TRUE(done->wait_for(hold, 10s, [&] { return ran->second.has_value(); }));
    reused = *ran->second > 1;
    if (!reused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reused) << "no later work ran on a thread whose work was done";
}

}  // namespace
}  // namespace corvane
