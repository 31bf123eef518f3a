#include "http/acceptors.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/head_loop.h"
#include "http/http.h"
#include "util/lock.h"
#include "util/threads.h"

namespace corvane {

namespace {

// A thread that has waited this long for its turn to accept ends, unless it is one of the last
// spareAcceptors that wait. Threads outlive a burst of connections by this much, so that
// connections that come and go in waves reuse them instead of starting and ending threads.
constexpr std::chrono::seconds acceptorIdleLife{5};
constexpr std::size_t spareAcceptors = 16;
// How long an acceptor waits for the first bytes of a new connection before handing it to the
// head loop: a client on loopback sends its request within microseconds of connecting, so it is
// served on the accepting thread without a hand-over, while one that sends nothing holds the
// thread no longer than this.
constexpr std::chrono::milliseconds firstBytesWait{1};
// With this many connections waiting for their heads already, new ones are not waited for at
// all: a flood of clients that send nothing would otherwise slow accepting to the pace of the
// acceptors' waits, and keep a well-behaved client waiting in the listen queue.
constexpr std::size_t floodOfSlowHeads = connectionCapacity;

// The turn to accept, handed from thread to thread: a flag under a mutex, whose waiters the
// system wakes at once (a semaphore's timed waiters poll with growing sleeps, and leave the
// listener unattended while connections pile up).
class AcceptTurn {
 public:
  // False when the turn did not come within `limit`.
  bool take(std::chrono::seconds limit) EXCLUDES(lock_) {
    Lock hold(lock_);
    if (!free_.wait_for(hold, limit, [&]() REQUIRES(lock_) { return !taken_; })) return false;
    taken_ = true;
    return true;
  }
  void give() EXCLUDES(lock_) {
    {
      Lock hold(lock_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  Mutex lock_;
  std::condition_variable_any free_;
  bool taken_ GUARDED_BY(lock_) = false;
};

struct Acceptors {
  Acceptors(platform::Socket& listenerSocket, ConnectionSlots& connectionSlots,
            ServeConnection serveConnection)
      : listener(listenerSocket),
        slots(connectionSlots),
        serve(std::move(serveConnection)),
        maxThreads(connectionSlots.capacity() + 1),
        heads(connectionSlots, connectionSlots.capacity(),
              [this](platform::Socket socket, std::string_view received) {
                serveAdmitted(std::move(socket), received);
              }) {}

  // Serves a connection once a slot is free, and frees the slot after.
  void serveAdmitted(platform::Socket socket, std::string_view received) {
    const ConnectionSlots::Id slot = slots.admit(socket.handle());
    serve(std::move(socket), received, [&] { slots.finishedReading(slot); });
    slots.release(slot);
  }

  platform::Socket& listener;
  ConnectionSlots& slots;
  ServeConnection serve;
  std::size_t maxThreads;
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> threads{1};
  // Held by the one thread inside accept: waiters queue here rather than on the listener, where
  // every one of them would take the listener's lock in the kernel for each connection.
  AcceptTurn acceptTurn;
  HeadLoop heads;
};

void acceptLoop(const std::shared_ptr<Acceptors>& shared, bool mayEnd);

// True when another thread accepts from now on, or enough threads exist already.
bool startAnother(const std::shared_ptr<Acceptors>& shared) {
  if (shared->threads.fetch_add(1) >= shared->maxThreads) {
    --shared->threads;
    return true;
  }
  if (startDetachedThread([shared] { acceptLoop(shared, true); })) return true;
  --shared->threads;
  return false;
}

// True when this waiting thread leaves the waiting ones, as more than the spare ones wait.
bool leaveAsSpare(Acceptors& shared) {
  std::size_t now = shared.waiting.load();
  while (now > spareAcceptors) {
    if (shared.waiting.compare_exchange_weak(now, now - 1)) return true;
  }
  return false;
}

void acceptLoop(const std::shared_ptr<Acceptors>& shared, bool mayEnd) {
  for (;;) {
    ++shared->waiting;
    while (!shared->acceptTurn.take(acceptorIdleLife)) {
      if (mayEnd && leaveAsSpare(*shared)) {
        --shared->threads;
        return;
      }
    }
    std::optional<platform::Socket> connection = platform::accept(shared->listener);
    shared->acceptTurn.give();
    const std::size_t stillWaiting = --shared->waiting;
    if (!connection) {
      // Most likely no descriptors are left: the connection waiting longest for its head makes
      // room. The pause keeps a lasting failure from spinning a core.
      bool shed = shared->heads.shedLongest(readerPatience);
      std::this_thread::sleep_for(shed ? std::chrono::milliseconds(1)
                                       : std::chrono::milliseconds(10));
      continue;
    }
    // Whenever the last waiting thread takes a connection, another accepts while this one waits
    // for its first bytes and serves it.
    const bool othersAccept = stillWaiting > 0 || startAnother(shared);
    char first[readBufferBytes];
    if (shared->heads.waitingHeads() < floodOfSlowHeads) connection->waitReadable(firstBytesWait);
    platform::Socket::Arrived arrived = connection->receiveArrived(first);
    if (arrived.failed || arrived.ended) continue;
    std::string_view received(first, arrived.bytes);
    HeadScan scan;
    if (!findHeadEnd(received, scan)) {
      shared->heads.add(std::move(*connection), std::string(received), scan);
      continue;
    }
    if (!othersAccept && !shared->slots.freeOneReader(readerPatience)) {
      // No thread can be started, and no reader has waited long enough to be shut so that its
      // thread comes back to accept: this connection is closed unanswered, and this thread
      // goes on accepting, as nobody else does.
      continue;
    }
    shared->serveAdmitted(std::move(*connection), received);
    shared->heads.serveWaiting();
  }
}

}  // namespace

void acceptForever(platform::Socket& listener, ConnectionSlots& slots, ServeConnection serve) {
  // Connections start with the reader's receive timeout where the system copies the listener's.
  listener.setReceiveTimeout(receiveTimeout);
  auto shared = std::make_shared<Acceptors>(listener, slots, std::move(serve));
  if (!shared->heads.start()) throw std::runtime_error("the head loop cannot be started");
  acceptLoop(shared, false);
  std::abort();  // the first thread never leaves its loop
}

}  // namespace corvane
