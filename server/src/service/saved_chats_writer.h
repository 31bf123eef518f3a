// Writing saved-chats.json from the registry's table: one write at a time, in the order of the
// changes, without registryLock. A handler changes the table under the lock, counts the change in
// Registry::savedChatsVersion, and calls writeSavedChats once it has released the lock; when
// that returns, the file holds the table of that change or of a later one, so the last write
// always holds the latest table. A write that fails leaves the change unwritten: the next change
// and the housekeeping thread (every 15 s) write the table again until it succeeds, and the
// first failure after a success is reported once on standard error.
#pragma once

#include <cstdint>

#include "util/lock.h"

namespace corvane {

struct ServerState;

struct SavedChatsWriter {
  Mutex lock;
  std::uint64_t written GUARDED_BY(lock) = 0;  // the version the file holds
  bool failureReported GUARDED_BY(lock) = false;
};

void writeSavedChats(ServerState& state);

}  // namespace corvane
