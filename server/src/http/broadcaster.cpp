/*
 * Fans frames out to event-stream subscribers, each with a bounded queue and a writer thread of
 * its own. The publishing calls put shared frames into the queues and wake the writers;
 * writeLoop() takes them out and writes them without holding mutex_, so a slow peer does not hold
 * up the others. mutex_ guards the list, the queues and the flags, while audience_ is an atomic
 * that also counts the places reserved by expect(). A writer that ends marks its subscriber
 * finished, and a later reap() joins its thread and frees the entry.
 */
#include "http/broadcaster.h"

#include <system_error>
#include <vector>

namespace corvane {

// At least 1, since with a limit of 0 even an empty queue would count as full.
Broadcaster::Broadcaster(std::size_t queueLimit) : queueLimit_(queueLimit < 1 ? 1 : queueLimit) {}

Broadcaster::~Broadcaster() {
  {
    Lock hold(mutex_);
    stopping_ = true;
    for (Subscriber& subscriber : subscribers_) subscriber.wake.notify_all();
  }
  // A writer in the middle of a frame ends within its send limit.
  std::list<Subscriber> all;
  {
    Lock hold(mutex_);
    all.swap(subscribers_);
  }
  // Joined without mutex_, because each writer takes it once more to mark itself finished.
  // Swapping the list leaves its nodes in place, so the references the writers hold stay valid.
  for (Subscriber& subscriber : all) {
    if (subscriber.writer.joinable()) subscriber.writer.join();
  }
}

bool Broadcaster::expect() {
  std::size_t held = audience_.load();
  // Two callers cannot both take the last place: with 31 held, one moves the count to 32, and the
  // other's exchange fails, reloads 32 and returns false.
  do {
    if (held >= eventStreamLimit) return false;
  } while (!audience_.compare_exchange_weak(held, held + 1));
  return true;
}

void Broadcaster::withdraw() {
  --audience_;
}

Broadcaster::Subscriber* Broadcaster::add(std::unique_ptr<FrameSink> sink, StreamKind kind) {
  Subscriber& subscriber = subscribers_.emplace_back();
  subscriber.sink = std::move(sink);
  subscriber.kind = kind;
  subscriber.owedSnapshot = kind == StreamKind::changes;
  return &subscriber;
}

void Broadcaster::start(Subscriber& subscriber) {
  try {
    // mutex_ has been held since add(), so the new writer blocks on its first lock until the
    // subscriber is set up, and the back of the list is still this entry if the thread cannot be
    // started.
    subscriber.writer = std::thread([this, &subscriber] { writeLoop(subscriber); });
  } catch (const std::system_error&) {
    // No thread for its writer (a thread limit): the subscriber is not added, its socket closes
    // and its page reconnects.
    subscribers_.pop_back();
    --audience_;
  }
}

void Broadcaster::subscribe(std::unique_ptr<FrameSink> sink, std::uint64_t since, Frame first) {
  reap();
  Lock hold(mutex_);
  Subscriber& subscriber = *add(std::move(sink), StreamKind::states);
  subscriber.nextSequence = since;
  if (first) offer(subscriber, since, first);
  // Covers a publish() that ran before this subscriber was in the list. With `since` 5 and `first`
  // queued, nextSequence is 6: a latest state of 5 is refused by offer(), one of 7 is queued
  // behind `first`.
  if (latest_ && latestSequence_ >= since) offer(subscriber, latestSequence_, latest_);
  start(subscriber);
}

void Broadcaster::subscribeChanges(std::unique_ptr<FrameSink> sink) {
  reap();
  Lock hold(mutex_);
  start(*add(std::move(sink), StreamKind::changes));
}

void Broadcaster::publish(std::uint64_t sequence, Frame frame) {
  reap();
  Lock hold(mutex_);
  // An equal sequence passes here, but offer() keeps it from a subscriber that already took it.
  if (sequence < latestSequence_) return;
  latestSequence_ = sequence;
  latest_ = frame;
  for (Subscriber& subscriber : subscribers_) offer(subscriber, sequence, frame);
}

void Broadcaster::publishChange(std::uint64_t change, Frame frame) {
  Lock hold(mutex_);
  for (Subscriber& subscriber : subscribers_) {
    if (subscriber.kind != StreamKind::changes || subscriber.finished || subscriber.owedSnapshot) {
      continue;
    }
    // With nextChange 4, change 4 is queued and 5 is expected; if 6 comes instead, sending it
    // would leave a gap, so the subscriber starts over from a snapshot.
    if (change != subscriber.nextChange || subscriber.queue.size() >= queueLimit_) {
      // Behind (or a change went past it): what waits is dropped, a snapshot replaces it.
      subscriber.queue.clear();
      subscriber.owedSnapshot = true;
      continue;
    }
    subscriber.nextChange = change + 1;
    subscriber.queue.push_back({frame, true});
    subscriber.wake.notify_one();
  }
}

void Broadcaster::resyncChanges() {
  Lock hold(mutex_);
  for (Subscriber& subscriber : subscribers_) {
    if (subscriber.kind == StreamKind::changes) subscriber.owedSnapshot = true;
  }
}

bool Broadcaster::snapshotWanted() {
  Lock hold(mutex_);
  for (const Subscriber& subscriber : subscribers_) {
    if (subscriber.owedSnapshot && !subscriber.finished) return true;
  }
  return false;
}

void Broadcaster::publishSnapshot(std::uint64_t change, Frame frame) {
  Lock hold(mutex_);
  for (Subscriber& subscriber : subscribers_) {
    if (!subscriber.owedSnapshot || subscriber.finished) continue;
    // The snapshot supersedes the waiting frames, so a full queue can be emptied for it. One that
    // shows change 9 sets nextChange to 10.
    if (subscriber.queue.size() >= queueLimit_) subscriber.queue.clear();
    subscriber.owedSnapshot = false;
    subscriber.nextChange = change + 1;
    subscriber.queue.push_back({frame, true});
    subscriber.wake.notify_one();
  }
}

bool Broadcaster::hasStateSubscriber() {
  Lock hold(mutex_);
  // Announced subscribers may take state frames: only those known to take changes are left out.
  std::size_t changes = 0;
  for (const Subscriber& subscriber : subscribers_) {
    if (subscriber.kind == StreamKind::changes && !subscriber.finished) ++changes;
  }
  // A writer that ends sets finished and lowers audience_ under the same lock, so the two counts
  // agree here. With an audience of 3 and 2 subscribers of changes, one place is left that may
  // take state frames.
  return audience_.load() > changes;
}

void Broadcaster::publishUnsequenced(Frame frame) {
  reap();
  Lock hold(mutex_);
  for (Subscriber& subscriber : subscribers_) {
    if (!subscriber.finished) enqueue(subscriber, {frame, false});
  }
}

void Broadcaster::waitForReadySubscriber(std::chrono::milliseconds limit) {
  Lock hold(mutex_);
  written_.wait_for(hold, limit, [&]() REQUIRES(mutex_) { return readyForFrame(); });
}

bool Broadcaster::hasReadySubscriber() {
  Lock hold(mutex_);
  return readyForFrame();
}

bool Broadcaster::readyForFrame() {
  if (stopping_) return true;
  bool anyLeft = false;
  for (const Subscriber& subscriber : subscribers_) {
    if (subscriber.finished) continue;
    anyLeft = true;
    if (subscriber.queue.size() < queueLimit_) return true;
  }
  // True when nobody is left, as a waiter would otherwise sleep out its whole limit for room that
  // cannot come.
  return !anyLeft;
}

std::size_t Broadcaster::subscriberCount() {
  Lock hold(mutex_);
  return subscribers_.size();
}

void Broadcaster::offer(Subscriber& subscriber, std::uint64_t sequence, const Frame& frame) {
  if (subscriber.kind != StreamKind::states || subscriber.finished ||
      sequence < subscriber.nextSequence) {
    return;
  }
  subscriber.nextSequence = sequence + 1;
  enqueue(subscriber, {frame, true});
}

void Broadcaster::enqueue(Subscriber& subscriber, Pending pending) {
  if (subscriber.queue.size() >= queueLimit_) {
    // Behind: what waits is replaced by the newest state, which shows every change before it.
    if (!pending.sequenced) return;
    subscriber.queue.clear();
  }
  subscriber.queue.push_back(std::move(pending));
  subscriber.wake.notify_one();
}

void Broadcaster::writeLoop(Subscriber& subscriber) {
  for (;;) {
    Frame frame;
    {
      Lock hold(mutex_);
      bool ready = subscriber.wake.wait_for(hold, peerCheckPeriod, [&]() REQUIRES(mutex_) {
        return stopping_ || !subscriber.queue.empty();
      });
      // Looked at before `ready`, so frames still queued at shutdown are not sent.
      if (stopping_) break;
      if (ready) {
        frame = std::move(subscriber.queue.front().frame);
        subscriber.queue.pop_front();
        subscriber.writing = true;
      }
    }
    if (!frame) {
      // Idle: a subscriber that has gone is let go now, not at the next frame.
      if (subscriber.sink->peerClosed()) break;
      continue;
    }
    bool sent = subscriber.sink->write(*frame);
    {
      Lock hold(mutex_);
      subscriber.writing = false;
      written_.notify_all();
    }
    if (!sent) break;
  }
  // Declared before the lock, so it is destroyed after the lock is released and the sink closes
  // without holding up other callers.
  std::unique_ptr<FrameSink> closing;
  Lock hold(mutex_);
  subscriber.finished = true;
  subscriber.queue.clear();
  closing = std::move(subscriber.sink);
  --audience_;
  written_.notify_all();
  // The sink (the socket) closes as this returns; the thread is joined by the next reap.
}

void Broadcaster::reap() {
  std::list<Subscriber> ended;
  {
    Lock hold(mutex_);
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
      auto next = std::next(it);
      if (it->finished) ended.splice(ended.end(), subscribers_, it);
      it = next;
    }
  }
  // Joined outside the lock, since a finished writer may still be closing its sink.
  for (Subscriber& subscriber : ended) subscriber.writer.join();
}

}  // namespace corvane
