// The event-stream subscribers and the writing of frames to them. Each subscriber has a small
// queue of frames and a writer thread of its own, so one that stops reading delays nobody else.
//
// State frames carry the sequence number of the registry change they show. A subscriber that
// keeps up receives every state frame offered to it, in sequence order; one whose queue is full
// has its waiting frames replaced by the newest, so it never receives an older state after a
// newer one. A subscriber whose frame cannot be written within the send limit is dropped (its
// sink closed); it reconnects and gets the current state.
//
// A subscriber of changes receives, instead of state frames, a snapshot frame and then every
// change frame in order (change sequence numbers count up by one). One whose queue is full when a
// change comes loses what waits and is owed a snapshot, which the publisher renders when
// snapshotWanted() says so; so is a new one.
//
// At most eventStreamLimit subscribers are held (announced ones included); a subscriber whose peer
// has closed is noticed by its writer within peerCheckPeriod and its sink closed at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "util/lock.h"

namespace corvane {

// Where a subscriber's frames go: a socket in the server, memory in tests.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Writes the whole frame; false when the subscriber is gone or did not take it in time.
  virtual bool write(std::string_view frame) = 0;
  // Whether the subscriber has closed its end; never waits.
  virtual bool peerClosed() { return false; }
};

// One frame, shared by every subscriber it is queued for.
using Frame = std::shared_ptr<const std::string>;

inline constexpr std::size_t subscriberQueueLimit = 8;
// A subscriber that cannot take a frame within this long is dropped; it reconnects and gets the
// current state.
inline constexpr std::chrono::milliseconds subscriberSendLimit{2000};
inline constexpr std::string_view keepAliveFrame = ": ping\n\n";
// Event streams held at once; a few dozen pages and tools, while every other request keeps its
// descriptors and threads.
inline constexpr std::size_t eventStreamLimit = 32;
// How often an idle writer looks whether its subscriber has gone.
inline constexpr std::chrono::milliseconds peerCheckPeriod{200};

enum class StreamKind { states, changes };

class Broadcaster {
 public:
  explicit Broadcaster(std::size_t queueLimit = subscriberQueueLimit);
  ~Broadcaster();
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // Announces a subscriber that is about to be added, so that a change made meanwhile is
  // rendered for it; false (nothing announced) when eventStreamLimit are held. Every true is
  // followed by one subscribe(), subscribeChanges() or withdraw().
  bool expect();
  void withdraw();
  // Adds the subscriber announced by expect(). It accepts state frames of sequence `since` and
  // later; `first`, when given, is the state of sequence `since`. A newer frame published in the
  // meantime is queued too (and makes `first`, then older, be skipped).
  void subscribe(std::unique_ptr<FrameSink> sink, std::uint64_t since, Frame first);
  // Adds the subscriber announced by expect() as one of changes; it is owed a snapshot.
  void subscribeChanges(std::unique_ptr<FrameSink> sink);

  // Queues the state frame of sequence `sequence` for every subscriber that has not had a newer.
  void publish(std::uint64_t sequence, Frame frame);
  // Queues the change frame of change sequence `change` for every subscriber of changes that is
  // not owed a snapshot; one that has no room, or has missed a change, is owed one.
  void publishChange(std::uint64_t change, Frame frame);
  // Makes every subscriber of changes owed a snapshot.
  void resyncChanges();
  // Whether a subscriber of changes is owed a snapshot.
  bool snapshotWanted();
  // Queues the snapshot that shows change `change` for every subscriber owed one.
  void publishSnapshot(std::uint64_t change, Frame frame);
  // Whether some subscriber takes state frames.
  bool hasStateSubscriber();
  // Queues a frame outside the sequence (the keep-alive) for every subscriber.
  void publishUnsequenced(Frame frame);

  // Waits, at most `limit`, until some subscriber has room in its queue, or none is left: a new
  // frame is then rendered for someone who can take it without it replacing older ones, so a
  // subscriber that keeps up gets a frame for every change, while rendering stops once every
  // subscriber is a full queue behind (changes meanwhile are shown together by the next frame).
  void waitForReadySubscriber(std::chrono::milliseconds limit) EXCLUDES(mutex_);
  // Whether that wait would end at once.
  bool hasReadySubscriber() EXCLUDES(mutex_);

  // Subscribers, the announced ones included, but not those whose writer has ended; read without
  // any lock.
  std::size_t audience() const { return audience_.load(); }
  // Subscribers currently held (alive or being dropped).
  std::size_t subscriberCount();

 private:
  struct Pending {
    Frame frame;
    bool sequenced;
  };
  struct Subscriber {
    StreamKind kind = StreamKind::states;
    bool owedSnapshot = false;     // changes: waits for a snapshot, takes no change meanwhile
    std::uint64_t nextChange = 0;  // changes: the change frame it takes next
    std::unique_ptr<FrameSink> sink;
    std::deque<Pending> queue;
    std::uint64_t nextSequence = 0;  // the oldest state frame it still accepts
    bool finished = false;           // its writer has ended
    bool writing = false;            // its writer is sending a frame
    std::condition_variable_any wake;
    std::thread writer;
  };

  void offer(Subscriber& subscriber, std::uint64_t sequence, const Frame& frame) REQUIRES(mutex_);
  Subscriber* add(std::unique_ptr<FrameSink> sink, StreamKind kind) REQUIRES(mutex_);
  void start(Subscriber& subscriber) REQUIRES(mutex_);
  bool readyForFrame() REQUIRES(mutex_);
  void enqueue(Subscriber& subscriber, Pending pending) REQUIRES(mutex_);
  void writeLoop(Subscriber& subscriber) EXCLUDES(mutex_);
  // Joins and forgets subscribers whose writer has ended.
  void reap() EXCLUDES(mutex_);

  const std::size_t queueLimit_;
  Mutex mutex_;
  std::list<Subscriber> subscribers_ GUARDED_BY(mutex_);
  std::uint64_t latestSequence_ GUARDED_BY(mutex_) = 0;
  Frame latest_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  // Notified when a writer has sent a frame or ended.
  std::condition_variable_any written_;
  std::atomic<std::size_t> audience_{0};
};

}  // namespace corvane
