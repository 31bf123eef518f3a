#include "service/server_state.h"

#include "platform/platform.h"
#include "service/startup.h"

namespace corvane {

std::uint64_t nowMillis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // Without this check -1 would wrap to the largest unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void emitLine(const Json& value) {
  static Mutex outputLock;
  std::string line = dumpJson(value) + "\n";
  Lock hold(outputLock);
  if (!platform::writeStandardOutput(line)) endServer(0);
}

}  // namespace corvane
