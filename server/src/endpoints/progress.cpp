#include "endpoints/progress.h"

#include "http/http.h"
#include "registry/limits.h"
#include "service/publisher.h"

namespace corvane {

namespace {

// A report's step (what the agent does, or the delivery it took), note and status word.
constexpr std::size_t stepChars = 200;
constexpr std::size_t noteChars = 500;
constexpr std::size_t statusChars = 20;

}  // namespace

Reply handleProgress(ServerState& state, const Json& body) {
  std::string from = stringPrefix(member(body, "from"), idChars);
  std::string status = stringPrefix(member(body, "status"), statusChars);
  // An agent that reports its session's end leaves the live list now, not when its hellos stop.
  if (!from.empty() && isEndedStatus(status)) {
    Lock hold(state.registryLock);
    if (endSession(state.registry, from)) noteChange(state);
  }
  Json report = Json::object();
  report["from"] = std::move(from);
  report["note"] = stringPrefix(member(body, "note"), noteChars);
  report["op"] = "progress";
  report["status"] = std::move(status);
  report["step"] = stringPrefix(member(body, "step"), stepChars);
  Json line = Json::object();
  line["op"] = std::move(report);
  line["type"] = "op";
  emitLine(line);
  return textReply(204);
}

}  // namespace corvane
