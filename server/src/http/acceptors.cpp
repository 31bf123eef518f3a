#include "http/acceptors.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <semaphore>
#include <thread>

#include "http/http.h"
#include "util/threads.h"

namespace corvane {

namespace {

// A thread that has waited this long for its turn to accept ends, unless it is one of the last
// spareAcceptors that wait. Threads outlive a burst of connections by this much, so that
// connections that come and go in waves reuse them instead of starting and ending threads.
constexpr std::chrono::seconds acceptorIdleLife{5};
constexpr std::size_t spareAcceptors = 16;

struct Acceptors {
  Acceptors(platform::Socket& listenerSocket, ConnectionSlots& connectionSlots,
            ServeConnection serveConnection)
      : listener(listenerSocket),
        slots(connectionSlots),
        serve(std::move(serveConnection)),
        maxThreads(connectionSlots.capacity() + 1) {}

  platform::Socket& listener;
  ConnectionSlots& slots;
  ServeConnection serve;
  std::size_t maxThreads;
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> threads{1};
  // Held by the one thread inside accept: waiters queue here rather than on the listener, where
  // every one of them would take the listener's lock in the kernel for each connection.
  std::binary_semaphore acceptTurn{1};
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
    while (!shared->acceptTurn.try_acquire_for(acceptorIdleLife)) {
      if (mayEnd && leaveAsSpare(*shared)) {
        --shared->threads;
        return;
      }
    }
    std::optional<platform::Socket> connection = platform::accept(shared->listener);
    shared->acceptTurn.release();
    const std::size_t stillWaiting = --shared->waiting;
    if (!connection) {
      // Ignored; the pause keeps a lasting failure (no descriptors left) from spinning a core.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (stillWaiting == 0 && !startAnother(shared) &&
        !shared->slots.freeOneReader(readerPatience)) {
      // No thread can be started, and no reader has waited long enough to be shut so that its
      // thread comes back to accept: this connection is closed unanswered, and this thread
      // goes on accepting, as nobody else does.
      continue;
    }
    const ConnectionSlots::Id slot = shared->slots.admit(connection->handle());
    shared->serve(std::move(*connection), [&] { shared->slots.finishedReading(slot); });
    shared->slots.release(slot);
  }
}

}  // namespace

void acceptForever(platform::Socket& listener, ConnectionSlots& slots, ServeConnection serve) {
  // Connections start with the reader's receive timeout where the system copies the listener's.
  listener.setReceiveTimeout(receiveTimeout);
  auto shared = std::make_shared<Acceptors>(listener, slots, std::move(serve));
  acceptLoop(shared, false);
  std::abort();  // the first thread never leaves its loop
}

}  // namespace corvane
