/*
 * Answers each request with launched false and ok true, whatever the operation holds.
 */
#include "registry/open_session.h"

#include "core/http.h"

namespace corvane {

void openSession(ServerState&, platform::Socket& socket, const Json&) {
  Json answer = Json::object();
  answer["launched"] = false;
  answer["ok"] = true;
  sendJson(socket, answer);
}

}  // namespace corvane
