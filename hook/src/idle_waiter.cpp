/*
 * Builds the idle waiter's request and turns the server's answer into a wake message with its
 * reports.
 */
#include "idle_waiter.h"

#include "hook_plan.h"

namespace corvane::hook {

bool waitsForEntrypoint(std::string_view entrypoint) {
  return entrypoint == "cli";
}

std::optional<Json> waitRequest(const Json& payload) {
  const Json* session = member(payload, "session_id");
  // runWaiter later reads "id" back as a string reference, so other types must stop here.
  if (!session || !session->is_string() || session->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  Json body = Json::object();
  body["id"] = *session;
  return body;
}

std::optional<Wake> wakeFromAnswer(const std::string& session, const Json& answer) {
  const Json* runs = member(answer, "runs");
  if (!runs) return std::nullopt;
  std::string message = messageOfRuns(*runs);
  // Runs with only blank content wake nothing and get no "delivered" report.
  if (message.empty()) return std::nullopt;
  return Wake{message, takenReports(session, *runs, message)};
}

}  // namespace corvane::hook
