/*
 * Holds connections with unfinished request heads on one thread and passes the completed ones to
 * serving threads. add() puts a connection into inbox_ and wakes run(), which moves it to
 * watched_, reads what arrives and gives each complete head to dispatch(). From there it waits in
 * ready_ for a thread in work() or another caller of serveWaiting(). lock_ guards these containers
 * and the thread counts, and is not held while waiting for sockets or serving.
 */
#include "http/head_loop.h"

#include <algorithm>
#include <vector>

#include "util/threads.h"

namespace corvane {

namespace {
// A serving thread that has waited this long for a connection ends.
constexpr std::chrono::seconds servingIdleLife{5};
// The longest single wait, so the deadlines are looked at even when nothing arrives.
constexpr std::chrono::milliseconds longestWait{1000};
}  // namespace

HeadLoop::HeadLoop(ConnectionSlots& slots, std::size_t maxThreads, Serve serve,
                   platform::Clock& clock)
    : slots_(slots), clock_(clock), maxThreads_(maxThreads), serve_(std::move(serve)) {}

bool HeadLoop::start() {
  // run() never returns and uses `this`, so the object must live as long as the process once this
  // has returned true.
  return waiter_.valid() && startDetachedThread([this] { run(); });
}

void HeadLoop::add(platform::Socket socket, std::string received, HeadScan scan) {
  const TimePoint accepted = clock_.steadyNow();
  {
    Lock hold(lock_);
    inbox_.emplace_back(nextKey_++,
                        Pending{std::move(socket), std::move(received), scan, accepted});
    waitingHeads_.store(inbox_.size() + watched_.size(), std::memory_order_relaxed);
  }
  // Without the wake a new connection would sit in inbox_ until the current wait ends, up to
  // longestWait.
  waiter_.wake();
}

bool HeadLoop::shedLongest(std::chrono::milliseconds patience) {
  Lock hold(lock_);
  Pending* longest = nullptr;
  // run() empties the whole inbox into watched_, so whatever is watched was added before anything
  // in the inbox. Keys count up, which makes the first entry of the map the oldest.
  if (!watched_.empty()) {
    longest = &watched_.begin()->second;
  } else if (!inbox_.empty()) {
    longest = &inbox_.front().second;
  }
  if (!longest) return false;
  if (longest->shut) return true;
  if (clock_.steadyNow() - longest->accepted < patience) return false;
  // Its reads see the end of the stream, and the waiting thread closes it.
  platform::shutDownConnection(longest->socket.handle());
  longest->shut = true;
  waiter_.wake();
  return true;
}

HeadLoop::Progress HeadLoop::take(Pending& pending, std::span<char> buffer) {
  for (;;) {
    platform::Socket::Arrived got = pending.socket.receiveArrived(buffer);
    if (got.failed || got.ended) return Progress::dropped;
    if (got.bytes == 0) return Progress::waiting;
    pending.received.append(buffer.data(), got.bytes);
    if (findHeadEnd(pending.received, pending.scan)) return Progress::complete;
    // Checked only after the search for the head's end, so body bytes that came along with a
    // complete head do not count against the limit.
    if (pending.received.size() > headerSectionLimit) return Progress::dropped;
  }
}

void HeadLoop::run() {
  std::vector<char> buffer(readBufferBytes);
  std::vector<Ready> completed;
  std::chrono::milliseconds wait = longestWait;
  for (;;) {
    std::vector<std::uint64_t> readable = waiter_.wait(wait);
    {
      Lock hold(lock_);
      for (auto& [key, pending] : inbox_) {
        // A connection that cannot be watched is not moved out and goes away with the inbox.
        if (waiter_.watch(pending.socket, key)) watched_.emplace(key, std::move(pending));
      }
      inbox_.clear();
      auto drop = [&](std::map<std::uint64_t, Pending>::iterator at) REQUIRES(lock_) {
        waiter_.forget(at->second.socket);
        watched_.erase(at);
      };
      for (std::uint64_t key : readable) {
        auto found = watched_.find(key);
        if (found == watched_.end()) continue;
        Progress progress = take(found->second, buffer);
        if (progress == Progress::waiting) continue;
        // Forgotten while the socket is still here: once it is moved into Ready, a serving thread
        // owns it and this loop must get no more events for it.
        waiter_.forget(found->second.socket);
        if (progress == Progress::complete) {
          completed.push_back(
              Ready{std::move(found->second.socket), std::move(found->second.received)});
        }
        watched_.erase(found);
      }
      // A shut connection is closed here even when its end has not been read yet.
      const TimePoint now = clock_.steadyNow();
      // Looking at the front is enough: the oldest entry reaches its deadline first, and
      // shedLongest() shuts only the oldest.
      while (!watched_.empty() &&
             (watched_.begin()->second.shut ||
              now - watched_.begin()->second.accepted >= headerSectionDeadline)) {
        drop(watched_.begin());
      }
      waitingHeads_.store(watched_.size(), std::memory_order_relaxed);
      wait = longestWait;
      if (!watched_.empty()) {
        auto due = watched_.begin()->second.accepted + headerSectionDeadline - now;
        // Rounded up so the loop does not wake just short of the deadline: 300.2 ms left gives a
        // wait of 301 ms, and 4 s is cut to 1000 ms.
        wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(due),
                          std::chrono::milliseconds{1}, longestWait);
      }
    }
    // dispatch() takes lock_ itself, so the completed heads are gathered first and handed on after
    // the block above has released it.
    for (Ready& ready : completed) dispatch(std::move(ready));
    completed.clear();
  }
}

void HeadLoop::dispatch(Ready ready) {
  {
    Lock hold(lock_);
    ready_.push_back(std::move(ready));
    ++readyCount_;
    // A notified thread counts as idle until it wakes, and its head stays in ready_ just as long,
    // so the two compare fairly: with 2 idle threads, a second waiting head needs only a notify, a
    // third needs another thread.
    if (ready_.size() <= idleThreads_) {
      readyAdded_.notify_one();
      return;
    }
    if (threads_ >= maxThreads_) return;  // a thread that finishes takes it
    ++threads_;
  }
  if (startDetachedThread([this] { work(); })) return;
  Lock hold(lock_);
  --threads_;
  // No thread can be started: a shut reader's thread comes back for it, or it is closed
  // unanswered.
  if (threads_ > 0 || slots_.freeOneReader(std::chrono::milliseconds{0})) return;
  ready_.pop_back();
  --readyCount_;
}

std::optional<HeadLoop::Ready> HeadLoop::nextReady() {
  Lock hold(lock_);
  if (ready_.empty()) return std::nullopt;
  Ready ready = std::move(ready_.front());
  ready_.pop_front();
  --readyCount_;
  return ready;
}

void HeadLoop::serveWaiting() {
  // The count is read without the lock to make the usual empty case cheap. Several threads may see
  // the same last head; nextReady() looks again under the lock, and those that come too late get
  // nothing.
  while (readyCount_.load(std::memory_order_relaxed) > 0) {
    std::optional<Ready> ready = nextReady();
    if (!ready) return;
    serve_(std::move(ready->socket), ready->received);
  }
}

void HeadLoop::work() {
  for (;;) {
    {
      Lock hold(lock_);
      ++idleThreads_;
      // The condition is tested before sleeping, so a head queued while every thread was busy is
      // taken at once.
      bool got = readyAdded_.wait_for(hold, servingIdleLife,
                                      [&]() REQUIRES(lock_) { return !ready_.empty(); });
      --idleThreads_;
      if (!got) {
        // Still under the lock that found ready_ empty, so dispatch() cannot count on this thread
        // for a head that comes as it ends.
        --threads_;
        return;
      }
    }
    serveWaiting();
  }
}

}  // namespace corvane
