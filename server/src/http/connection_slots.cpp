#include "http/connection_slots.h"

#include "platform/platform.h"

namespace corvane {

namespace {
// A shut reader ends within moments; this bounds each wait so the loop looks again.
constexpr std::chrono::milliseconds recheck{100};
}  // namespace

ConnectionSlots::Choice ConnectionSlots::shutLongestReader(Clock::time_point now) {
  Entry* longest = nullptr;
  for (auto& [id, entry] : entries_) {
    if (entry.shut) return {true, std::nullopt};
    if (entry.reading && (!longest || entry.admitted < longest->admitted)) longest = &entry;
  }
  if (!longest) return {};
  if (now - longest->admitted < patience_) return {false, longest->admitted + patience_};
  // Under the lock: the owner clears `reading` under it before closing the socket, so the handle
  // is still open here.
  platform::shutDownConnection(longest->socket);
  longest->reading = false;
  longest->shut = true;
  return {true, std::nullopt};
}

ConnectionSlots::Id ConnectionSlots::admit(std::intptr_t socket) {
  Lock hold(lock_);
  while (entries_.size() >= capacity_) {
    Clock::time_point now = Clock::now();
    Choice choice = shutLongestReader(now);
    Clock::time_point until = now + recheck;
    if (choice.due) until = std::min(until, *choice.due);
    released_.wait_until(hold, until);
  }
  Id id = next_++;
  entries_.emplace(id, Entry{socket, Clock::now()});
  return id;
}

void ConnectionSlots::finishedReading(Id id) {
  Lock hold(lock_);
  if (auto found = entries_.find(id); found != entries_.end()) found->second.reading = false;
}

void ConnectionSlots::release(Id id) {
  Lock hold(lock_);
  entries_.erase(id);
  ++releases_;
  released_.notify_all();
}

bool ConnectionSlots::freeOneReader(std::chrono::milliseconds limit) {
  Lock hold(lock_);
  std::uint64_t before = releases_;
  if (!shutLongestReader(Clock::now()).freed) return false;
  return released_.wait_for(hold, limit, [&]() REQUIRES(lock_) { return releases_ != before; });
}

std::size_t ConnectionSlots::inUse() {
  Lock hold(lock_);
  return entries_.size();
}

}  // namespace corvane
