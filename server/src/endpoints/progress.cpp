#include "endpoints/progress.h"

#include "http/http.h"

namespace corvane {

Reply handleProgress(ServerState&, const Json& body) {
  Json report = Json::object();
  report["from"] = stringPrefix(member(body, "from"), 200);
  report["note"] = stringPrefix(member(body, "note"), 500);
  report["op"] = "progress";
  report["status"] = stringPrefix(member(body, "status"), 20);
  report["step"] = stringPrefix(member(body, "step"), 200);
  Json line = Json::object();
  line["op"] = std::move(report);
  line["type"] = "op";
  emitLine(line);
  return textReply(204);
}

}  // namespace corvane
