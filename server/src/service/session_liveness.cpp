#include "service/session_liveness.h"

#include <thread>
#include <vector>

#include "platform/platform.h"
#include "service/publisher.h"

namespace corvane {

std::size_t checkSessionProcesses(ServerState& state) {
  std::vector<NamedProcess> named;
  std::size_t left = 0;
  {
    Lock hold(state.registryLock);
    left = expireSessions(state.registry, nowMillis());
    named = namedProcesses(state.registry);
  }
  std::vector<NamedProcess> ended;
  for (NamedProcess& process : named) {
    if (!platform::processRunning(process.pid)) ended.push_back(std::move(process));
  }
  if (left == 0 && ended.empty()) return 0;
  Lock hold(state.registryLock);
  left += dropEndedProcesses(state.registry, ended);
  if (left > 0) noteChange(state);
  return left;
}

void watchSessionProcesses(ServerState& state) {
  for (;;) {
    std::this_thread::sleep_for(livenessPeriod);
    checkSessionProcesses(state);
  }
}

}  // namespace corvane
