#include "endpoints/progress.h"

#include "http/http.h"
#include "registry/limits.h"

namespace corvane {

namespace {

// A report's step (what the agent does, or the delivery it took), note and status word.
constexpr std::size_t stepChars = 200;
constexpr std::size_t noteChars = 500;
constexpr std::size_t statusChars = 20;

}  // namespace

Reply handleProgress(ServerState&, const Json& body) {
  Json report = Json::object();
  report["from"] = stringPrefix(member(body, "from"), idChars);
  report["note"] = stringPrefix(member(body, "note"), noteChars);
  report["op"] = "progress";
  report["status"] = stringPrefix(member(body, "status"), statusChars);
  report["step"] = stringPrefix(member(body, "step"), stepChars);
  Json line = Json::object();
  line["op"] = std::move(report);
  line["type"] = "op";
  emitLine(line);
  return textReply(204);
}

}  // namespace corvane
