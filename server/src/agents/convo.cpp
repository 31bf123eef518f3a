#include "agents/convo.h"

#include <thread>

#include "core/server_state.h"

namespace corvane {

void fillConvo(Json&, Registry&, std::uint64_t) {}

void transcriptWatcher(ServerState&) {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(3));
}

}  // namespace corvane
