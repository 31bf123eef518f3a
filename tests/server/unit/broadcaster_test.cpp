// The broadcaster with subscribers whose sinks are memory: their order of frames, the coalescing
// of a subscriber that falls behind, and the dropping of one that fails.
#include "http/broadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "harness.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

// What a fake subscriber received; its writes wait while the gate is closed.
struct Record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> frames;
  bool gateOpen = true;
  bool writing = false;  // a write is waiting at the closed gate
  bool fail = false;     // writes fail once the gate lets them through
  bool destroyed = false;
  std::atomic<bool> peerGone{false};

  void open() {
    std::lock_guard hold(mutex);
    gateOpen = true;
    changed.notify_all();
  }
  std::vector<std::string> received() {
    std::lock_guard hold(mutex);
    return frames;
  }
  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, 5s, condition);
  }
};

class FakeSink : public FrameSink {
 public:
  explicit FakeSink(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  ~FakeSink() override {
    std::lock_guard hold(record_->mutex);
    record_->destroyed = true;
    record_->changed.notify_all();
  }
  bool write(std::string_view frame) override {
    std::unique_lock hold(record_->mutex);
    record_->writing = true;
    record_->changed.notify_all();
    record_->changed.wait(hold, [&] { return record_->gateOpen; });
    record_->writing = false;
    if (record_->fail) return false;
    record_->frames.emplace_back(frame);
    record_->changed.notify_all();
    return true;
  }
  bool peerClosed() override { return record_->peerGone; }

 private:
  std::shared_ptr<Record> record_;
};

Frame frame(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

std::shared_ptr<Record> subscribe(Broadcaster& broadcaster, std::uint64_t since, const char* first,
                                  bool gateOpen = true) {
  auto record = std::make_shared<Record>();
  record->gateOpen = gateOpen;
  broadcaster.expect();
  broadcaster.subscribe(std::make_unique<FakeSink>(record), since, first ? frame(first) : nullptr);
  return record;
}

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> names;
  for (int n = from; n <= to; ++n) names.push_back(std::to_string(n));
  return names;
}

TEST(Broadcaster, ASubscriberThatKeepsUpGetsEveryFrameInOrder) {
  Broadcaster broadcaster(8);
  auto record = subscribe(broadcaster, 1, "1", false);
  ASSERT_TRUE(record->waitFor([&] { return record->writing; }));
  // The writer holds frame 1 at the gate; seven more fill the queue of eight exactly.
  for (int n = 2; n <= 9; ++n) broadcaster.publish(n, frame(std::to_string(n)));
  record->open();
  ASSERT_TRUE(record->waitFor([&] { return record->frames.size() == 9; }));
  EXPECT_EQ(record->received(), numbered(1, 9));
}

TEST(Broadcaster, OneThatFallsBehindGetsTheNewestAndNeverAnOlderOneAfterIt) {
  Broadcaster broadcaster(4);
  auto record = subscribe(broadcaster, 1, "1", false);
  ASSERT_TRUE(record->waitFor([&] { return record->writing; }));
  for (int n = 2; n <= 7; ++n) broadcaster.publish(n, frame(std::to_string(n)));
  // Stale frames (an older sequence than one already published) are never sent.
  broadcaster.publish(3, frame("3 again"));
  broadcaster.publish(8, frame("8"));
  record->open();
  ASSERT_TRUE(
      record->waitFor([&] { return !record->frames.empty() && record->frames.back() == "8"; }));
  // Frames 2 to 5 filled the queue, 6 replaced them, then 7 and 8 followed.
  EXPECT_EQ(record->received(), (std::vector<std::string>{"1", "6", "7", "8"}));
}

TEST(Broadcaster, ANewSubscriberStartsAtItsOwnStateOrANewerOne) {
  Broadcaster broadcaster;
  broadcaster.publish(5, frame("5"));
  // Subscribed at 4 while 5 was already out: its own 4 first, then 5.
  auto behind = subscribe(broadcaster, 4, "4");
  // Subscribed at 5: the published 5 is the same state and is not sent twice.
  auto same = subscribe(broadcaster, 5, "own 5");
  // Subscribed at 6 without a document yet: nothing until the next change.
  auto ahead = subscribe(broadcaster, 6, nullptr);
  broadcaster.publish(6, frame("6"));
  ASSERT_TRUE(behind->waitFor([&] { return behind->frames.size() == 3; }));
  ASSERT_TRUE(same->waitFor([&] { return same->frames.size() == 2; }));
  ASSERT_TRUE(ahead->waitFor([&] { return ahead->frames.size() == 1; }));
  EXPECT_EQ(behind->received(), (std::vector<std::string>{"4", "5", "6"}));
  EXPECT_EQ(same->received(), (std::vector<std::string>{"own 5", "6"}));
  EXPECT_EQ(ahead->received(), (std::vector<std::string>{"6"}));
}

TEST(Broadcaster, AStalledSubscriberDelaysNoOneAndIsDroppedWhenItsWriteFails) {
  Broadcaster broadcaster;
  auto stalled = subscribe(broadcaster, 1, "1", false);
  auto reading = subscribe(broadcaster, 1, "1");
  ASSERT_TRUE(stalled->waitFor([&] { return stalled->writing; }));
  for (int n = 2; n <= 20; ++n) {
    broadcaster.publish(n, frame(std::to_string(n)));
    ASSERT_TRUE(reading->waitFor([&] { return reading->frames.size() == std::size_t(n); }));
  }
  EXPECT_EQ(reading->received(), numbered(1, 20));
  EXPECT_EQ(broadcaster.audience(), 2u);
  {
    std::lock_guard hold(stalled->mutex);
    stalled->fail = true;
  }
  stalled->open();
  // The failed sink is closed at once; the subscriber is forgotten by the next publication.
  ASSERT_TRUE(stalled->waitFor([&] { return stalled->destroyed; }));
  EXPECT_TRUE(test::waitUntil(
      [&] {
        broadcaster.publishUnsequenced(frame(": ping\n\n"));
        return broadcaster.subscriberCount() == 1;
      },
      5s));
  EXPECT_EQ(broadcaster.audience(), 1u);
  EXPECT_TRUE(stalled->received().empty());
  EXPECT_TRUE(reading->waitFor([&] { return reading->frames.back() == ": ping\n\n"; }));
}

TEST(Broadcaster, KeepAlivesGiveWayToStatesInAFullQueue) {
  Broadcaster broadcaster(2);
  auto record = subscribe(broadcaster, 1, "1", false);
  ASSERT_TRUE(record->waitFor([&] { return record->writing; }));
  broadcaster.publishUnsequenced(frame("ping"));
  broadcaster.publish(2, frame("2"));
  broadcaster.publishUnsequenced(frame("ping dropped"));
  broadcaster.publish(3, frame("3"));
  record->open();
  ASSERT_TRUE(record->waitFor([&] { return record->frames.size() == 2; }));
  EXPECT_EQ(record->received(), (std::vector<std::string>{"1", "3"}));
}

TEST(Broadcaster, TheNextFrameWaitsUntilASubscriberCanTakeIt) {
  Broadcaster broadcaster(2);
  // Without subscribers there is nothing to wait for.
  broadcaster.waitForReadySubscriber(10s);
  auto busy = subscribe(broadcaster, 1, "1", false);
  ASSERT_TRUE(busy->waitFor([&] { return busy->writing; }));
  // Busy writing with room in its queue, it can still take the next frames in order.
  broadcaster.waitForReadySubscriber(10s);
  broadcaster.publish(2, frame("2"));
  broadcaster.waitForReadySubscriber(10s);
  broadcaster.publish(3, frame("3"));
  std::atomic<bool> ready{false};
  std::thread publisher([&] {
    broadcaster.waitForReadySubscriber(10s);
    ready = true;
  });
  // Now its queue is full: the next frame waits until one has gone.
  EXPECT_FALSE(ready);
  busy->open();
  EXPECT_TRUE(test::waitUntil([&] { return ready.load(); }, 5s));
  publisher.join();
  EXPECT_TRUE(busy->waitFor([&] { return busy->frames.size() == 3; }));
  EXPECT_EQ(busy->received(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST(Broadcaster, AWithdrawnSubscriberLeavesTheAudience) {
  Broadcaster broadcaster;
  broadcaster.expect();
  EXPECT_EQ(broadcaster.audience(), 1u);
  broadcaster.withdraw();
  EXPECT_EQ(broadcaster.audience(), 0u);
}

std::shared_ptr<Record> subscribeChanges(Broadcaster& broadcaster, bool gateOpen = true) {
  auto record = std::make_shared<Record>();
  record->gateOpen = gateOpen;
  EXPECT_TRUE(broadcaster.expect());
  broadcaster.subscribeChanges(std::make_unique<FakeSink>(record));
  return record;
}

TEST(Broadcaster, ASubscriberOfChangesGetsASnapshotThenTheChangesAfterIt) {
  Broadcaster broadcaster(4);
  auto changes = subscribeChanges(broadcaster);
  auto states = subscribe(broadcaster, 0, nullptr);
  EXPECT_TRUE(broadcaster.snapshotWanted());
  broadcaster.publishChange(3, frame("c3"));  // before its snapshot: not for it
  broadcaster.publishSnapshot(3, frame("s3"));
  EXPECT_FALSE(broadcaster.snapshotWanted());
  broadcaster.publishChange(4, frame("c4"));
  broadcaster.publish(1, frame("state 1"));
  broadcaster.publishChange(5, frame("c5"));
  ASSERT_TRUE(changes->waitFor([&] { return changes->frames.size() == 3; }));
  EXPECT_EQ(changes->received(), (std::vector<std::string>{"s3", "c4", "c5"}));
  ASSERT_TRUE(states->waitFor([&] { return states->frames.size() == 1; }));
  EXPECT_EQ(states->received(), (std::vector<std::string>{"state 1"}));
  EXPECT_TRUE(broadcaster.hasStateSubscriber());
}

TEST(Broadcaster, ASubscriberOfChangesThatFallsBehindIsOwedASnapshotAndTakesNoChangeMeanwhile) {
  Broadcaster broadcaster(2);
  auto record = subscribeChanges(broadcaster, false);
  broadcaster.publishSnapshot(0, frame("s0"));
  ASSERT_TRUE(record->waitFor([&] { return record->writing; }));
  // s0 waits at the gate; c1 and c2 fill the queue; c3 finds it full.
  for (int n = 1; n <= 3; ++n) broadcaster.publishChange(n, frame("c" + std::to_string(n)));
  EXPECT_TRUE(broadcaster.snapshotWanted());
  broadcaster.publishChange(4, frame("c4"));
  broadcaster.publishSnapshot(4, frame("s4"));
  broadcaster.publishChange(5, frame("c5"));
  record->open();
  ASSERT_TRUE(record->waitFor([&] { return record->frames.size() == 3; }));
  EXPECT_EQ(record->received(), (std::vector<std::string>{"s0", "s4", "c5"}));
  // A resync makes it owed one again, after what waits.
  broadcaster.resyncChanges();
  EXPECT_TRUE(broadcaster.snapshotWanted());
}

TEST(Broadcaster, HoldsAtMostTheStreamLimitAndLetsAGoneSubscriberGoAtOnce) {
  Broadcaster broadcaster;
  std::vector<std::shared_ptr<Record>> records;
  for (std::size_t n = 0; n < eventStreamLimit; ++n)
    records.push_back(subscribeChanges(broadcaster));
  EXPECT_FALSE(broadcaster.expect());
  EXPECT_EQ(broadcaster.audience(), eventStreamLimit);
  // Nothing is sent to it: its writer notices the close while idle, and its sink is closed.
  records[0]->peerGone = true;
  EXPECT_TRUE(records[0]->waitFor([&] { return records[0]->destroyed; }));
  EXPECT_EQ(broadcaster.audience(), eventStreamLimit - 1);
  EXPECT_TRUE(broadcaster.expect());
  broadcaster.withdraw();
}

}  // namespace
}  // namespace corvane
