#include "endpoints/lifecycle.h"

#include <chrono>
#include <thread>

#include "service/startup.h"
#include "util/threads.h"

namespace corvane {

namespace {
// The answer leaves well within this pause before the exit.
constexpr std::chrono::milliseconds quitPause{50};
}  // namespace

Reply handleHealth(ServerState&, const HttpRequest&) {
  return jsonReply(Json{{"ok", true}, {"standalone", false}});
}

Reply handleQuit(ServerState&, const HttpRequest&) {
  bool exiting = startDetachedThread([] {
    std::this_thread::sleep_for(quitPause);
    endServer(0);
  });
  // Without a thread to end it later, the server says it did not quit rather than go on
  // after an answer that it would.
  if (!exiting) return textReply(500, "internal error");
  return textReply(204);
}

}  // namespace corvane
